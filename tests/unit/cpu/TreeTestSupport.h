#pragma once
// Small fixtures of the call-tree tests: stand-in method records, random
// trees, tree comparison and in-memory streams.
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"

namespace mervolant {
namespace test {

// Net heap allocations of the calling thread since the scope began.
class AllocationScope {
 public:
  AllocationScope() : start_(allocations() - frees()) {}
  long net() const { return allocations() - frees() - start_; }
  static long allocations();
  static long frees();

 private:
  long start_;
};

// Distinct addresses that stand for method records where the tree code only
// compares and writes them.
inline MethodDesc* fakeMethod(int i) {
  static char records[1024];
  return reinterpret_cast<MethodDesc*>(&records[i]);
}

// A random tree below `root`: `nodes` nodes, keys from `methods` fake methods
// and 3 lines, values random, every third node with a timing record.
inline void growRandomTree(CallStackTree* root, int nodes, int methods, std::uint32_t seed,
                           CallStackTreePool* pool) {
  std::mt19937 rng(seed);
  std::vector<CallStackTree*> all{root};
  for (int i = 0; i < nodes; ++i) {
    CallStackTree* parent = all[rng() % all.size()];
    CallStackTree* c = parent->addChild(fakeMethod(static_cast<int>(rng() % methods)),
                                        static_cast<std::uint16_t>(rng() % 3), pool);
    c->time = static_cast<std::int64_t>(rng() % 1000);
    c->count = rng() % 10;
    if (i % 3 == 0) {
      TimingStatistics* t = c->timingRecord();
      t->waitingTime = rng() % 100;
      t->waitingCount = rng() % 5;
      t->blockedTime = rng() % 100;
      t->blockedCount = rng() % 5;
      t->netIoTime = rng() % 100;
      t->netIoCount = rng() % 5;
      t->mark = rng() % 4;
      t->callSiteId = static_cast<std::int32_t>(rng() % 4);
      t->flags = rng() % 8;
    }
    all.push_back(c);
  }
}

// A readable form of a subtree: each node as "(method,line,time,count,[timing])"
// followed by its children in list order; with `reversed` the children are
// listed from the last to the first.
inline void describe(const CallStackTree* n, std::int32_t mask, bool reversed, std::string& out) {
  // Recursion is fine here: only small trees are described.
  out += "(";
  if (mask & CST_METHOD) out += std::to_string(reinterpret_cast<std::uintptr_t>(n->method) & 0xFFFF);
  if (mask & CST_LINE) out += "," + std::to_string(n->line);
  if (mask & CST_TIME) out += "," + std::to_string(n->time.get());
  if (mask & CST_COUNT) out += "," + std::to_string(n->count.get());
  const TimingStatistics* t = n->getTiming();
  if ((mask & CST_TIMING) && t != nullptr) {
    out += ",[" + std::to_string(t->waitingTime.get()) + "/" + std::to_string(t->waitingCount.get()) + " " +
           std::to_string(t->blockedTime.get()) + "/" + std::to_string(t->blockedCount.get()) + " " +
           std::to_string(t->netIoTime.get()) + "/" + std::to_string(t->netIoCount.get()) + " m" +
           std::to_string(t->mark.get()) + " c" + std::to_string(t->callSiteId.get()) + " f" +
           std::to_string(t->flags.get()) + "]";
  }
  std::vector<const CallStackTree*> kids;
  for (const CallStackTree* c = n->getFirstChild(); c != nullptr; c = c->getNextSibling()) kids.push_back(c);
  if (reversed) std::reverse(kids.begin(), kids.end());
  for (const CallStackTree* c : kids) describe(c, mask, reversed, out);
  out += ")";
}

inline std::string describe(const CallStackTree* n, std::int32_t mask = 2 | 4 | 8 | 16 | 32, bool reversed = false) {
  std::string s;
  describe(n, mask, reversed, s);
  return s;
}

inline std::vector<char> written(CharVectorDataWriter& w) {
  w.flush();
  return w.getBytes();
}

inline int countNodes(const CallStackTree* root) {
  int n = 0;
  std::vector<const CallStackTree*> todo{root};
  while (!todo.empty()) {
    const CallStackTree* x = todo.back();
    todo.pop_back();
    ++n;
    for (const CallStackTree* c = x->getFirstChild(); c != nullptr; c = c->getNextSibling()) todo.push_back(c);
  }
  return n;
}

} // namespace test
} // namespace mervolant

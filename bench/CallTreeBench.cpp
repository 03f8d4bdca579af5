// Call trees: find-or-add of a child by fan-out, the tree stream written and
// read per node, and the memory of a node, each beside a plain baseline
// that does the same work on a std::vector of the same keys or nodes.
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "BenchRatio.h"
#include "cpu/CSTVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/TreeWalk.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/DataWriter.h"

namespace mervolant {
namespace {

MethodDesc* method(int i) {
  static char records[1 << 16];
  return reinterpret_cast<MethodDesc*>(&records[i]);
}

// A sink that keeps nothing: the figures are the encoding's.
class NullWriter : public DataWriter {
 public:
  NullWriter() : DataWriter(nullptr, nullptr) {}
  int write(const void*, int length) override {
    bytes += length;
    return length;
  }
  long bytes = 0;
};

struct Key {
  MethodDesc* method;
  std::uint16_t line;
};

volatile std::uintptr_t gSink;

// Both sides look up the same keys in the same order: the tree walks its
// child list, the baseline scans a vector of the keys.
void findOrAdd(int fanOut) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  std::vector<Key> keys;
  for (int i = 0; i < fanOut; ++i) {
    keys.push_back({method(i), static_cast<std::uint16_t>(i % 3)});
    root->addChild(keys.back().method, keys.back().line, &pool);
  }
  std::mt19937 rng(1);
  std::vector<Key> lookups;
  for (int i = 0; i < 100000; ++i) lookups.push_back(keys[rng() % keys.size()]);
  auto tree = [&] {
    std::uintptr_t s = 0;
    for (const Key& k : lookups) s += reinterpret_cast<std::uintptr_t>(root->findOrAddChild(k.method, k.line, &pool));
    gSink = s;
  };
  auto flat = [&] {
    std::uintptr_t s = 0;
    for (const Key& k : lookups) {
      std::size_t i = 0;
      while (i < keys.size() && !(keys[i].method == k.method && keys[i].line == k.line)) ++i;
      s += i;
    }
    gSink = s;
  };
  char name[64];
  std::snprintf(name, sizeof name, "find-or-add child, fan-out %d", fanOut);
  bench::compare(name, static_cast<double>(lookups.size()), tree, flat);
  root->recycle(&pool);
}

CallStackTree* randomTree(int nodes, CallStackTreePool* pool, std::vector<CallStackTree*>* all) {
  std::mt19937 rng(7);
  CallStackTree* root = pool->newNode();
  all->push_back(root);
  for (int i = 0; i < nodes - 1; ++i) {
    // Mostly deep paths with some fan-out, like recorded call trees.
    CallStackTree* parent = (*all)[all->size() - 1 - rng() % std::min<std::size_t>(all->size(), 8)];
    CallStackTree* c = parent->addChild(method(static_cast<int>(rng() % 5000)), static_cast<std::uint16_t>(rng() % 50), pool);
    c->time = rng() % 100000;
    c->count = rng() % 100;
    if (i % 10 == 0) c->addWaitingTime(5, 1);
    all->push_back(c);
  }
  return root;
}

void treeStream() {
  constexpr int kNodes = 1000000;
  CallStackTreePool pool;
  std::vector<CallStackTree*> all;
  CallStackTree* root = randomTree(kNodes, &pool, &all);
  // Pre-order, as the stream has them.
  std::vector<CallStackTree*> preorder;
  forEachPreOrder(root, [&](CallStackTree* n) { preorder.push_back(n); });

  // Write: the tree walk against writing the same fields and bytes from a vector.
  auto write = [&] {
    NullWriter w;
    root->write(w, kMaskThreadCpuTree, false);
    w.flush();
    gSink = static_cast<std::uintptr_t>(w.bytes);
  };
  auto writeFlat = [&] {
    NullWriter w;
    for (CallStackTree* n : preorder) {
      w.writeByte(1);
      w.writeByte(0);
      n->writeFields(w, kMaskThreadCpuTree);
    }
    w.flush();
    gSink = static_cast<std::uintptr_t>(w.bytes);
  };
  bench::compare("tree stream write, 1M nodes (mask 126)", kNodes, write, writeFlat, 7);

  // Read: into nodes of a warm pool, against the same typed reads into a
  // vector of nodes that are not linked.
  CharVectorDataWriter bytes(nullptr, nullptr);
  root->write(bytes, kMaskThreadCpuTree, false);
  bytes.flush();
  const std::vector<char>& b = bytes.getBytes();
  CallStackTreePool readPool;
  auto read = [&] {
    ByteArrayDataReader r(b.data(), static_cast<int>(b.size()));
    CallStackTree* back = readPool.newNode();
    r.readByte();
    back->read(r, kMaskThreadCpuTree, &readPool, 57);
    back->recycle(&readPool);
  };
  std::vector<CallStackTree> flatNodes(kNodes);
  auto readFlat = [&] {
    ByteArrayDataReader r(b.data(), static_cast<int>(b.size()));
    for (CallStackTree& n : flatNodes) {
      r.readByte();
      r.readByte();
      n.readFields(r, kMaskThreadCpuTree, 57);
    }
    for (CallStackTree& n : flatNodes) {
      delete n.timing.load();
      n.timing.store(nullptr);
    }
  };
  bench::compare("tree stream read + recycle, 1M nodes", kNodes, read, readFlat, 7);
  root->recycle(&pool);
}

void memoryPerNode() {
  // glibc hands out chunks of the request plus 8 bytes, rounded up to 16.
  auto chunk = [](std::size_t n) { return (n + 8 + 15) / 16 * 16; };
  struct FlatNode {
    MethodDesc* method;
    std::int64_t time;
    std::uint32_t count;
    std::uint32_t parent;
    std::uint16_t line;
  };
  std::printf("%-44s node %zu bytes (heap chunk %zu), timing record %zu (chunk %zu); "
              "plain vector record %zu bytes: ratio %.2f\n",
              "memory per node", sizeof(CallStackTree), chunk(sizeof(CallStackTree)), sizeof(TimingStatistics),
              chunk(sizeof(TimingStatistics)), sizeof(FlatNode),
              static_cast<double>(chunk(sizeof(CallStackTree))) / static_cast<double>(sizeof(FlatNode)));
}

} // namespace
} // namespace mervolant

int main() {
  for (int fanOut : {1, 10, 100, 1000}) mervolant::findOrAdd(fanOut);
  mervolant::treeStream();
  mervolant::memoryPerNode();
  return 0;
}

// Call trees: find-or-add of a child by fan-out, the tree stream written and
// read per node, merging, and the memory of a node, each beside a plain baseline
// that does the same work on a std::vector of the same keys or nodes.
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "BenchRatio.h"
#include "core/ClassData.h"
#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"
#include "cpu/CSTMergeVisitor.h"
#include "cpu/CSTVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/TreeWalk.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/DataWriter.h"
#include "runtime/LongHashtable.h"

namespace mervolant {
namespace {

MethodDesc* method(int i) {
  static char records[1 << 16];
  return reinterpret_cast<MethodDesc*>(&records[i]);
}

// Shown methods of one ordinary class; made once, kept for the run.
std::vector<MethodDesc*> benchMethods(int n) {
  auto* owner = new ClassData("com.example.Bench", 0);
  std::vector<MethodDesc*> all;
  for (int i = 0; i < n; ++i) all.push_back(new MethodDesc(owner, "m", 1));
  return all;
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

// Merging: one tree of 10^6 nodes and 1000 thread trees of 1000 nodes into
// an empty target in mode 1 (all methods shown), against a baseline that
// walks the same source nodes from a vector (pre-order, parents by index)
// and finds or adds each one's target child and adds its values the same way.
void mergeFigures() {
  std::vector<MethodDesc*> methods = benchMethods(5000);
  auto build = [&](int nodes, std::uint32_t seed, CallStackTreePool* pool, std::vector<CallStackTree*>* order) {
    std::mt19937 rng(seed);
    CallStackTree* root = pool->newNode();
    std::vector<CallStackTree*> all{root};
    for (int i = 0; i < nodes - 1; ++i) {
      CallStackTree* parent = all[all.size() - 1 - rng() % std::min<std::size_t>(all.size(), 8)];
      CallStackTree* c = parent->addChild(methods[rng() % methods.size()], static_cast<std::uint16_t>(rng() % 50), pool);
      c->time = rng() % 100000;
      c->count = 1 + rng() % 100;
      all.push_back(c);
    }
    forEachPreOrder(root, [&](CallStackTree* n) { order->push_back(n); });
    return root;
  };
  struct Case {
    const char* name;
    int trees;
    int nodes;
  };
  for (Case c : {Case{"merge mode 1, one tree of 1M nodes", 1, 1000000},
                 Case{"merge mode 1, 1000 trees of 1000 nodes", 1000, 1000}}) {
    CallStackTreePool pool;
    std::vector<CallStackTree*> roots;
    std::vector<std::vector<CallStackTree*>> orders(static_cast<std::size_t>(c.trees));
    std::vector<std::vector<std::size_t>> parents(static_cast<std::size_t>(c.trees));
    for (std::size_t t = 0; t < orders.size(); ++t) {
      roots.push_back(build(c.nodes, static_cast<std::uint32_t>(t), &pool, &orders[t]));
      LongHashtable<std::int64_t> index;
      for (std::size_t i = 0; i < orders[t].size(); ++i) index.put(LongHashtable<std::int64_t>::keyOf(orders[t][i]), static_cast<std::int64_t>(i + 1));
      parents[t].push_back(0);
      for (std::size_t i = 1; i < orders[t].size(); ++i) {
        parents[t].push_back(static_cast<std::size_t>(index.get(LongHashtable<std::int64_t>::keyOf(orders[t][i]->parent)) - 1));
      }
    }
    ProfilingSession session;
    CallStackTreePool targetPool;
    auto merge = [&] {
      CallStackTree* target = targetPool.newNode();
      CSTMergeVisitor v;
      v.pool = &targetPool;
      v.session = &session;
      for (CallStackTree* r : roots) v.mergeInto(r, target);
      target->recycle(&targetPool);
    };
    // The baseline: the same find-or-add per source node, from a vector in
    // pre-order with each node's target found through a parallel vector.
    auto flat = [&] {
      CallStackTree* target = targetPool.newNode();
      std::vector<CallStackTree*> targets;
      for (std::size_t k = 0; k < orders.size(); ++k) {
        const std::vector<CallStackTree*>& order = orders[k];
        targets.assign(order.size(), nullptr);
        targets[0] = target;
        target->addTime(order[0]->time, false);
        for (std::size_t i = 1; i < order.size(); ++i) {
          CallStackTree* n = order[i];
          CallStackTree* t = targets[parents[k][i]]->findOrAddChild(n->method, n->line, &targetPool);
          t->addTime(n->time, false);
          t->addCount(n->count, false);
          targets[i] = t;
        }
      }
      target->recycle(&targetPool);
    };
    bench::compare(c.name, static_cast<double>(c.trees) * c.nodes, merge, flat, 5);
    for (CallStackTree* r : roots) r->recycle(&pool);
  }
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
  mervolant::mergeFigures();
  mervolant::memoryPerNode();
  return 0;
}

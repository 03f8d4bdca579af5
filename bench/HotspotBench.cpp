// Hot spots and backtraces: collecting the hot spots of a 10^6-node tree, and
// the backtrace of a method with 10^5 nodes at depth 100, each beside a plain
// baseline that computes the same result with standard containers (per
// method self time and count; the inverted caller tree with its values).
#include <cstdint>
#include <cstdio>
#include <random>
#include <unordered_map>
#include <vector>

#include "BenchRatio.h"
#include "core/ClassData.h"
#include "core/MethodDesc.h"
#include "cpu/CSTHotspotVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/Hotspot.h"
#include "cpu/TreeWalk.h"

namespace mervolant {
namespace {

std::vector<MethodDesc*> benchMethods(int n) {
  auto* owner = new ClassData("com.example.Bench", 0);
  std::vector<MethodDesc*> all;
  for (int i = 0; i < n; ++i) all.push_back(new MethodDesc(owner, "m", 1));
  return all;
}

volatile std::int64_t gSink;

// A random tree of n nodes with consistent times (each its own share plus
// its children's).
CallStackTree* randomTree(int n, const std::vector<MethodDesc*>& methods, CallStackTreePool& pool) {
  std::mt19937 rng(5);
  std::vector<CallStackTree*> all{pool.newNode()};
  for (int i = 0; i < n; ++i) {
    // Mostly deep: the parent is one of the last nodes added.
    std::size_t back = 1 + rng() % std::min<std::size_t>(all.size(), 64);
    CallStackTree* parent = all[all.size() - back];
    CallStackTree* c = parent->addChild(methods[rng() % methods.size()], static_cast<std::uint16_t>(rng() % 4), &pool);
    c->time = rng() % 100;
    c->count = 1 + rng() % 3;
    all.push_back(c);
  }
  for (std::size_t i = all.size(); i-- > 1;) all[i]->parent->time.add(all[i]->time);
  return all[0];
}

void hotspotCollection() {
  const int n = 1000000;
  std::vector<MethodDesc*> methods = benchMethods(2000);
  CallStackTreePool pool;
  CallStackTree* root = randomTree(n, methods, pool);
  HotspotMap map;
  Hotspot* freeList = nullptr;
  CSTHotspotVisitor visitor;
  auto measured = [&] {
    releaseHotspots(map, freeList);
    CSTHotspotVisitor::init(visitor, false, &map, &pool, &freeList, root, false, false);
    gSink = visitor.totalSelfTime + map.count();
  };
  struct Entry {
    std::int64_t time;
    std::uint32_t count;
  };
  std::unordered_map<const MethodDesc*, Entry> plain;
  auto baseline = [&] {
    plain.clear();
    std::int64_t total = 0;
    forEachPreOrder(root, [&](CallStackTree* x) {
      if (x == root) return;
      std::int64_t childTime = 0;
      for (CallStackTree* c = x->getFirstChild(); c != nullptr; c = c->getNextSibling()) childTime += c->time;
      Entry& e = plain[x->method];
      e.time += x->time - childTime;
      e.count += x->count;
      total += x->time - childTime;
    });
    gSink = total + static_cast<std::int64_t>(plain.size());
  };
  bench::compare("hot spots, self time, 10^6 nodes", n, measured, baseline, 7);
  releaseHotspots(map, freeList);
  deleteHotspotFreeList(freeList);
  root->recycle(&pool);
}

void backtrace() {
  // 1000 chains of depth 99 from 50 methods, each ending in 100 nodes of the
  // hot-spot method: 10^5 of them at depth 100.
  std::vector<MethodDesc*> methods = benchMethods(51);
  MethodDesc* hot = methods.back();
  methods.pop_back();
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  std::mt19937 rng(9);
  const int occurrences = 100000;
  for (int chain = 0; chain < 1000; ++chain) {
    CallStackTree* n = root;
    for (int d = 0; d < 99; ++d) n = n->addChild(methods[rng() % 4 + (d % 12) * 4], 0, &pool);
    for (int i = 0; i < 100; ++i) {
      CallStackTree* h = n->addChild(hot, static_cast<std::uint16_t>(i), &pool);
      h->time = 1 + rng() % 10;
      h->count = 1;
    }
  }
  HotspotMap map;
  Hotspot* freeList = nullptr;
  CSTHotspotVisitor visitor;
  CSTHotspotVisitor::init(visitor, false, &map, &pool, &freeList, root, false, false);
  Hotspot* h = map.get(HotspotMap::keyOf(hot));
  auto measured = [&] {
    h->releaseBacktrace();
    h->buildBacktrace(nullptr);
    gSink = h->backtraceRoot->getFirstChild()->time;
  };
  // The same inverted tree as (parent index, method, line) -> index in a
  // vector of values, walking the same ancestors of the same nodes.
  struct KeyHash {
    std::size_t operator()(const std::tuple<std::size_t, const MethodDesc*, std::uint16_t>& k) const {
      return std::get<0>(k) * 1000003u ^ reinterpret_cast<std::uintptr_t>(std::get<1>(k)) ^ std::get<2>(k);
    }
  };
  std::unordered_map<std::tuple<std::size_t, const MethodDesc*, std::uint16_t>, std::size_t, KeyHash> index;
  std::vector<std::pair<std::int64_t, std::uint32_t>> values;
  auto baseline = [&] {
    index.clear();
    values.assign(1, {0, 0});
    forEachPreOrder(root, [&](CallStackTree* x) {
      if (x == root || x->method != hot) return;
      std::int64_t t = x->time - x->getChildTime(false);
      std::uint32_t c = x->count;
      std::size_t current = 0;
      for (CallStackTree* a = x->parent; a != nullptr; a = a->parent) {
        if (a != x->parent && (a == root || a->method == nullptr)) break;
        auto key = std::make_tuple(current, a == root ? nullptr : a->method, a->line);
        auto it = index.find(key);
        if (it == index.end()) {
          it = index.emplace(key, values.size()).first;
          values.push_back({0, 0});
        }
        values[it->second].first += t;
        values[it->second].second += c;
        current = it->second;
        if (a == root) break;
      }
    });
    gSink = static_cast<std::int64_t>(values.size());
  };
  bench::compare("backtrace, 10^5 nodes at depth 100", occurrences, measured, baseline, 7);
  releaseHotspots(map, freeList);
  deleteHotspotFreeList(freeList);
  root->recycle(&pool);
}

} // namespace
} // namespace mervolant

int main() {
  std::printf("Both sides compute the same result: per-method self times and counts; the inverted caller tree.\n");
  mervolant::hotspotCollection();
  mervolant::backtrace();
  return 0;
}

// The overhead search of the automatic tuning over 10^6 call-tree nodes (the
// time the search holds the class, thread and dead-threads locks), against a
// plain walk of the same tree that only sums the node times. Both sides
// visit every node of the same tree once.
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "core/ClassData.h"
#include "core/MethodDesc.h"
#include "cpu/AutoTuning.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"

namespace mervolant {
namespace {

std::int64_t sumTimes(const CallStackTree* node) {
  std::int64_t sum = node->time;
  for (const CallStackTree* c = node->getFirstChild(); c != nullptr; c = c->getNextSibling()) sum += sumTimes(c);
  return sum;
}

void tuningScan() {
  constexpr int kNodes = 1000000;
  constexpr int kMethods = 5000;
  ClassData owner("bench.Owner", 0);
  std::vector<std::unique_ptr<MethodDesc>> records;
  std::vector<MethodDesc*> methods;
  for (int i = 0; i < kMethods; ++i) {
    std::string name = "m" + std::to_string(i);
    records.emplace_back(new MethodDesc(&owner, name.c_str(), static_cast<int>(name.size())));
    methods.push_back(records.back().get());
  }
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  std::mt19937 rng(7);
  std::vector<CallStackTree*> all{root};
  all.reserve(kNodes + 1);
  for (int i = 0; i < kNodes; ++i) {
    // Mostly deep paths with some fan-out, as call trees are.
    CallStackTree* parent = all[all.size() - 1 - rng() % std::min<std::size_t>(all.size(), 64)];
    CallStackTree* node = parent->addChild(methods[rng() % kMethods], static_cast<std::uint16_t>(i), &pool);
    node->time = 1 + rng() % 1000;
    node->count = 1 + rng() % 50;
    all.push_back(node);
  }
  std::vector<CallStackTree*> trees{root};
  std::int64_t sink = 0;
  bench::compare(
      "tuning scan per node (1e6 nodes)", kNodes,
      [&] {
        OverheadHotspots hotspots;
        hotspots.find(methods, trees, 10, 100);
        sink += static_cast<std::int64_t>(hotspots.candidates().size());
      },
      [&] { sink += sumTimes(root); }, 7, 0.5);
  std::printf("(the scan's ns/item x 1e6 = the lock hold per 10^6 nodes)  sink %lld\n", static_cast<long long>(sink));
  root->deleteTree();
}

} // namespace
} // namespace mervolant

int main() {
  mervolant::tuningScan();
  return 0;
}

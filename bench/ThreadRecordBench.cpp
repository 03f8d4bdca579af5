// The sampler's and the frame exits' costs on a thread record:
//  - a sampled-stack update of a 1000-frame sample that equals the previous
//    one (one comparison per frame, the interval charged), and of one that
//    shares no frame with the previous (1000 exits and 1000 entries);
//  - method statistics of one method recorded by 1 and 8 threads at once
//    (the counts are checked afterwards: none may be lost).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/MethodStats.h"
#include "cpu/SampledStack.h"

namespace mervolant {
namespace {

constexpr int kFrames = 1000;

struct Methods {
  ClassData owner{"bench.Sampled", 0};
  std::vector<std::unique_ptr<MethodDesc>> records;
  std::vector<jmethodID> ids;

  Methods() {
    // Method ids of this benchmark: addresses that no JVM hands out here.
    for (int i = 0; i < 2 * kFrames; ++i) {
      auto m = std::make_unique<MethodDesc>();
      std::string name = "m" + std::to_string(i);
      m->init(&owner, name.c_str(), static_cast<int>(name.size()), "()V", 3, nullptr, nullptr);
      ids.push_back(reinterpret_cast<jmethodID>(0x7a000000 + 16 * static_cast<std::uintptr_t>(i)));
      registerMethodId(ids.back(), m.get());
      records.push_back(std::move(m));
    }
  }
};

Methods& methods() {
  static Methods* m = new Methods();
  return *m;
}

std::vector<jvmtiFrameInfo> sampleOf(int first) {
  std::vector<jvmtiFrameInfo> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(jvmtiFrameInfo{methods().ids[first + i], 3});
  return frames;
}

void BM_SampleUnchanged(benchmark::State& state) {
  gThreadRecordSettings.cpuMode = 3;
  ProfilingSession session;
  LiveThreadManager record(&session, nullptr);
  SampledStack stack(&record, kFrames);
  std::vector<jvmtiFrameInfo> frames = sampleOf(0);
  stack.update(frames.data(), kFrames, 10, nullptr, 0, nullptr);
  for (auto _ : state) stack.update(frames.data(), kFrames, 10, nullptr, 0, nullptr);
  state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SampleUnchanged);

void BM_SampleFullyChanged(benchmark::State& state) {
  gThreadRecordSettings.cpuMode = 3;
  ProfilingSession session;
  LiveThreadManager record(&session, nullptr);
  SampledStack stack(&record, kFrames);
  std::vector<jvmtiFrameInfo> a = sampleOf(0);
  std::vector<jvmtiFrameInfo> b = sampleOf(kFrames);
  bool flip = false;
  for (auto _ : state) {
    const std::vector<jvmtiFrameInfo>& s = flip ? b : a;
    stack.update(s.data(), kFrames, 10, nullptr, 0, nullptr);
    flip = !flip;
  }
}
BENCHMARK(BM_SampleFullyChanged);

struct StatsTarget {
  ClassData owner{"bench.Stats", 0};
  MethodDesc method;
  ProfilingSession session;
  StatsTarget() { method.init(&owner, "m", 1, "()V", 3, nullptr, nullptr); }
};

// Calls made by every run, to compare with the recorded counts.
std::atomic<std::uint64_t> gCalls{0};

StatsTarget& statsTarget() {
  static StatsTarget* t = new StatsTarget();
  return *t;
}

void BM_RecordMethodStats(benchmark::State& state) {
  StatsTarget& t = statsTarget();
  std::uint32_t i = static_cast<std::uint32_t>(state.thread_index()) * 7919u;
  for (auto _ : state) {
    const std::uint32_t times[4] = {i % 5000, 0, i % 3, 0};
    recordMethodStats(nullptr, &t.session, &t.method, times);
    ++i;
  }
  gCalls.fetch_add(state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordMethodStats)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
} // namespace mervolant

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // No count may be lost: every recorded call is in each column once.
  const mervolant::MethodStatsTable* table = mervolant::statsTarget().method._stats.table();
  std::uint64_t total = 0;
  if (table != nullptr) {
    for (const auto& b : table->buckets) total += b.counts[mervolant::STATS_TOTAL].load();
  }
  const std::uint64_t calls = mervolant::gCalls.load();
  std::printf("method statistics: %llu calls made, %llu counted%s\n", static_cast<unsigned long long>(calls),
              static_cast<unsigned long long>(total), total == calls ? " (no count lost)" : " (COUNTS LOST)");
  return total == calls ? 0 : 1;
}

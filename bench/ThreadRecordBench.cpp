// The sampler's, the frame exits' and the instrumented calls' costs on a
// thread record:
//  - a sampled-stack update of a 1000-frame sample that equals the previous
//    one (one comparison per frame, the interval charged), and of one that
//    shares no frame with the previous (1000 exits and 1000 entries);
//  - method statistics of one method recorded by 1 and 8 threads at once
//    (the counts are checked afterwards: none may be lost);
//  - one instrumented entry and exit through the natives' path at fan-out 1
//    and 100, with the agent's clock and with a counting clock (the
//    difference is the cost of reading the time twice).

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
#include "cpu/InstrumentedCalls.h"
#include "cpu/LiveThreadManager.h"
#include "core/MethodStats.h"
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

namespace mervolant {
namespace {

// A clock that costs a call and an add: the pair's bookkeeping without the
// time-stamp counter.
std::int64_t gCountedTime = 1;
std::int64_t countedNow() { return gCountedTime += 1; }

// One instrumented entry and exit through the natives' path (record address
// given, stack captured), `fanOut` methods in turn under one node, with the
// agent's clock or the counting clock.
void entryExitPair(benchmark::State& state, bool agentClock) {
  const auto fanOut = static_cast<std::size_t>(state.range(0));
  ThreadClock saved = gThreadClock;
  ThreadRecordSettings savedSettings = gThreadRecordSettings;
  if (!agentClock) gThreadClock.now = &countedNow;
  gThreadRecordSettings.cpuMode = 2;
  static ClassData* owner = new ClassData("bench.Pair", 0);
  std::vector<jint> ids;
  for (std::size_t i = 0; i < fanOut; ++i) {
    MethodDesc* m = allocMethodDesc();
    std::string name = "p" + std::to_string(i);
    m->init(owner, name.c_str(), static_cast<int>(name.size()), "()V", 3, nullptr, nullptr);
    ids.push_back(static_cast<jint>(m->_id));
  }
  ProfilingSession session;
  LiveThreadManager record(&session, nullptr);
  record._stackCaptured = true;
  const auto arg = static_cast<jlong>(reinterpret_cast<std::intptr_t>(&record));
  std::size_t k = 0;
  for (auto _ : state) {
    enterInstrumentedMethod(nullptr, ids[k], 0, false, true, arg, false, 0);
    exitInstrumentedMethod(nullptr, ids[k], false, arg);
    if (++k == fanOut) k = 0;
  }
  gThreadClock = saved;
  gThreadRecordSettings = savedSettings;
}

void BM_EntryExitPairAgentClock(benchmark::State& state) { entryExitPair(state, true); }
void BM_EntryExitPairCountingClock(benchmark::State& state) { entryExitPair(state, false); }
BENCHMARK(BM_EntryExitPairAgentClock)->Arg(1)->Arg(100);
BENCHMARK(BM_EntryExitPairCountingClock)->Arg(1)->Arg(100);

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

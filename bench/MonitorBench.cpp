// The cost of one contended enter/entered pair on a thread record, with
// monitor recording on against off. Both sides open a blocked period at
// the thread's current node and end it, so that the thread's state, its
// blocked time and its node's blocked time change alike; with recording on
// the monitor's record is looked up in the registry (1000 known monitors,
// taken in turn), the pending event is filled with the thread's and the
// owner's monitor-tree nodes, and at the end the monitor's statistics grow
// and the event is checked against its threshold (a threshold that the
// periods do not reach: the common case, no copy kept).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "BenchRatio.h"
#include "core/ClassData.h"
#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"
#include "cpu/CallStackTree.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/MonitorRegistry.h"
#include "cpu/ThreadData.h"
#include "runtime/Clock.h"

namespace mervolant {
namespace {

constexpr int kMonitors = 1000;
constexpr int kPairs = 100000;

std::int64_t clockNow() { return currentTimeMicros(); }
bool noCpu(std::int64_t*) { return false; }
std::int32_t noRunnable() { return 0; }

void run() {
  gThreadClock = ThreadClock{&clockNow, &noCpu, &noRunnable};
  gThreadRecordSettings.cpuMode = 3;
  ProfilingSession session;
  MonitorState state;
  state.blockedThreshold = 1000000;
  ClassData owner("bench.Monitored", 0);
  MethodDesc a, b;
  a.init(&owner, "a", 1, "()V", 3, nullptr, nullptr);
  b.init(&owner, "b", 1, "()V", 3, nullptr, nullptr);
  LiveThreadManager thread(&session, nullptr);
  thread._threadInfo = new ThreadInfo(&thread, "worker", "main", "", 0);
  LiveThreadManager holder(&session, nullptr);
  // Both threads stand two frames deep.
  CallStackTreePool& pool = thread._pool;
  thread._currentNode = thread._cpuRoot->addChild(&a, 1, &pool)->addChild(&b, 2, &pool);
  holder._currentNode = holder._cpuRoot->addChild(&a, 1, &holder._pool);
  std::vector<std::uint64_t> keys;
  for (int i = 0; i < kMonitors; ++i) {
    keys.push_back(0x10000 + 7 * static_cast<std::uint64_t>(i));
    state.recordFor(keys.back(), &owner, nullptr);
  }

  auto recordingOn = [&] {
    for (int i = 0; i < kPairs; ++i) {
      std::int64_t now = gThreadClock.now();
      MonitorRecord* m = state.recordFor(keys[static_cast<std::size_t>(i % kMonitors)], &owner, nullptr);
      thread.enterBlocked(now, m, false);
      state.fillEvent(m, &thread, now, &holder, kMonitorContended, nullptr);
      thread.endMonitorState(gThreadClock.now(), 0);
    }
  };
  auto recordingOff = [&] {
    for (int i = 0; i < kPairs; ++i) {
      std::int64_t now = gThreadClock.now();
      thread.enterBlocked(now, nullptr, false);
      thread.endMonitorState(gThreadClock.now(), 0);
    }
  };
  bench::compare("contended enter/entered, recording on vs off", kPairs, recordingOn, recordingOff);
  if (!state.keptEvents.empty()) std::printf("unexpected: %zu events kept\n", state.keptEvents.size());
}

} // namespace
} // namespace mervolant

int main() {
  std::printf("Both sides open and end 10^5 blocked periods on one thread record; the measured side also records "
              "the monitor (registry lookup, pending event, monitor statistics, threshold check).\n");
  mervolant::run();
  return 0;
}

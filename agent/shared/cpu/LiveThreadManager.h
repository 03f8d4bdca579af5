#pragma once

// The record of one profiled thread: its call stack of method records, the
// node of its call tree that stands for the innermost recorded frame, and the
// accounting of elapsed time by thread state (runnable, waiting, blocked, net
// I/O) with the compensation of the instrumentation's own cost.
//
// The record's own thread changes it without any lock (instrumented entries
// and exits, its monitor and sleep events). The sampler changes it under
// THREAD_LOCK; other threads only raise the reset request, which the owner
// applies at its next entry or exit. Entries and exits allocate nothing once
// the node pool and the frame-time vector have grown, take no lock and call
// no JVMTI function (except the thread CPU time with time type 2).

#include "cpu/RelaxedValue.h"
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <jni.h>

#include "core/MethodDesc.h"
#include "cpu/CallStackTree.h"
#include "cpu/MonitorRecord.h"
#include "cpu/ThreadData.h"

namespace mervolant {

class DataWriter;
class ProfilingSession;

// The settings that entries and exits read. Start-up and every session
// configured by the front end (command 1) refresh the process's copy while
// application threads read it, so each field is a relaxed atomic.
struct ThreadRecordSettings {
  RelaxedValue<std::int32_t> timeType = 0;  // 2: CPU time, other values: elapsed time
  RelaxedValue<std::int32_t> cpuMode = 3;   // 1 dynamic instrumentation, 3 sampling, others full instrumentation
  RelaxedValue<bool> lineNumbers = false;
  RelaxedValue<std::int32_t> exceptionalCap = 5;
  RelaxedValue<std::int32_t> exceptionalTimeType = 4;
  RelaxedValue<std::int32_t> stackSize = 10000;
};

// The clock and the thread CPU time that records use; tests replace them.
struct ThreadClock {
  std::int64_t (*now)();
  // The calling thread's CPU time in microseconds; false when it cannot be read.
  bool (*threadCpuTime)(std::int64_t* micros);
  // The number of runnable threads at the last sampler tick (0: unknown).
  std::int32_t (*runnableThreads)();
};

extern ThreadRecordSettings gThreadRecordSettings;
extern ThreadClock gThreadClock;

// The number of runnable threads the sampler counted at its last state
// sample, which the clock's runnableThreads answers.
void setSampledRunnableThreads(std::int32_t count);

// Unsigned microseconds per open frame while method statistics are recorded.
struct FrameStateTimes {
  std::uint32_t times[4];  // runnable, waiting, blocked, net I/O
};

class LiveThreadManager : public ThreadData {
 public:
  // A record for `thread` (a weak global reference, may be null) of the
  // session, with a stack of the configured capacity.
  LiveThreadManager(ProfilingSession* session, jweak thread);
  ~LiveThreadManager() override;

  // Pushes `method` and answers whether the frame gets a tree node.
  bool pushFrame(MethodDesc* method, bool callerFiltered, bool specialFrame);
  // The event time (0 when none was taken), -1 when the frame got no node or
  // the record has no stack.
  std::int64_t enterMethod(JNIEnv* env, MethodDesc* method, std::int32_t line, std::int64_t overhead,
                           bool callerFiltered, bool accountTime, bool keepLine, bool specialFrame,
                           std::int32_t lineHint);
  // The line of the left node, -1 when no node was left.
  std::int32_t exitMethod(JNIEnv* env, MethodDesc* method, std::int64_t overhead, bool strict);
  // Leaves every frame above `method` (an exception handler of it runs).
  void exitMethodExceptionally(JNIEnv* env, MethodDesc* method, std::int64_t overhead);
  void mergeExceptionalExit(JNIEnv* env, CallStackTree* special, CallStackTree* parent);

  void addElapsedTime(std::int64_t now, std::int64_t overhead);
  void updateCpuTimeFactor(std::int64_t now);
  void addFrameStateTime(std::uint8_t state, std::int64_t t);

  // Waiting, sleeping and blocked periods.
  void enterWait(std::int64_t time, MonitorRecord* monitorRecord, bool lockManager);
  void enterBlocked(std::int64_t time, MonitorRecord* monitorRecord, bool lockManager);
  void enterSleep();
  void exitSleep();
  void endMonitorState(std::int64_t time, std::int64_t overhead);

  void setNetIo(bool enter);
  void endNetIo();
  void setOverrideThreadStatus(std::int32_t status);
  void resetOverrideThreadStatus();

  // Sampler hooks (the sampler holds THREAD_LOCK).
  void setThreadState(std::uint8_t sampled, std::int64_t time, bool addHistory);
  void addSampleTime(std::int64_t interval);
  // Room for one more entry in both state-history vectors.
  void reserveStateHistory();

  // Raised by the session from any thread; applied by the owner.
  void requestReset(bool clearCallSites);
  void applyReset();

  // The record of a method id. The method tables never move and are
  // published with release stores: the process-wide lookup needs no lock and
  // no copy per thread.
  MethodDesc* getMethodDescById(std::uint32_t id) { return mervolant::getMethodDescById(id); }

  // The thread-data record. Without a pool, or for an ended, excluded or not
  // recording thread, the CPU tree is the root (the empty tree while a reset
  // is pending); otherwise it is a copy from `pool` (values left out while a
  // reset is pending) to which the open time of the running frame is added,
  // returned to the pool after writing.
  void writeLiveThreadData(DataWriter& writer, CallStackTreePool* pool, std::int64_t sessionStartTime);

  // The fields that the open time of the running frame is computed from.
  struct OpenFrameTimes {
    std::int64_t blockedStart, waitingStart, netIoStart;
    std::int64_t blockedSince, waitingSince, netIoSince;
    std::int64_t overrideStart;
    std::uint8_t overrideState;
    std::int64_t lastEventTime;
    CallStackTree* currentNode;
    bool operator==(const OpenFrameTimes& o) const;
  };
  // Read from another thread while the owner may change them.
  OpenFrameTimes openFrameTimes() const;
  // Gives `target` (the merged counterpart of S's current node in a view
  // tree of thread-state `mode`) the time of the period still open at
  // `now`: as state time, or with asNodeTime as node time of it and its
  // ancestors. Nothing when target is null or the record moved on since S
  // was taken. The open time considered.
  std::int64_t addOpenFrameTime(const OpenFrameTimes& s, CallStackTree* target, bool asNodeTime, std::int32_t mode,
                                std::int64_t now) const;

  bool hasStack() const { return _stack != nullptr; }
  // Stops recording frames: the stack goes, the tree stays for the thread list.
  void dropStack();

  // Tells this record from an earlier one at the same address.
  const std::uint64_t _serial;
  // Ended with data, its trees in memory: counted toward the bound of ended
  // threads (the nodes of its trees) until they are folded (THREAD_LOCK).
  std::int64_t _endedNodes = -1;
  ProfilingSession* _session;
  jweak _threadRef;
  jobject _javaPeer = nullptr;
  // The last exception the exception probe recorded on this thread (a weak
  // global reference), so that a rethrow is recorded once.
  jweak _lastException = nullptr;
  CallStackTree* _currentNode;
  MethodDesc** _stack = nullptr;
  // Per frame: whether the frame got a tree node.
  std::uint8_t* _frameHasNode = nullptr;
  std::int32_t _capacity = 0;
  std::int32_t _depth = 0;
  // Frames entered beyond the capacity and not recorded; their exits pop them.
  std::int32_t _overflowDepth = 0;
  bool _overflowReported = false;
  std::int32_t _capturedDepth = -1;
  std::vector<FrameStateTimes>* _frameStateTimes = nullptr;
  std::int64_t _lastEventTime = -1;
  std::int64_t _cpuSampleWallTime = 0;
  std::int64_t _blockedSinceEvent = 0;
  std::int64_t _waitingSinceEvent = 0;
  std::int64_t _netIoSinceEvent = 0;
  std::int64_t _blockedStart = 0;
  std::int64_t _waitingStart = 0;
  std::int64_t _netIoStart = 0;
  std::int32_t _netIoDepth = 0;
  std::int64_t _overrideStart = 0;
  std::uint8_t _overrideState = THREAD_RUNNABLE;
  std::int32_t _overrideDepth = 0;
  double _timeFactor = 1.0;
  // Time type 2: runnable wall time per node not yet converted to CPU time.
  std::vector<std::pair<CallStackTree*, std::int64_t>> _runnableWallTimes;
  std::int64_t _runnableWallSum = 0;
  bool _recording = true;
  bool _recordMethodStats = false;
  bool _traceStarted = false;
  std::atomic<std::uint8_t> _stateCode{THREAD_RUNNABLE};
  // When the thread ended (-1 while it runs); set and read under
  // DEAD_THREADS_LOCK.
  std::int64_t _endTime = -1;
  // Monitor of the open blocked or waiting period (null for a sleep), and
  // the event being filled for it (points at _monitorEvent) or null.
  // The owner writes the pending event and its pointer between two
  // increments of _monitorSequence (odd while it writes); other threads copy
  // them without a lock and keep the copy when the sequence stood still.
  MonitorRecord* _monitorRecord = nullptr;
  MonitorEvent* _pendingEvent = nullptr;
  MonitorEvent _monitorEvent;
  std::atomic<std::uint32_t> _monitorSequence{0};
  // Monitor recording was switched off: the owner drops its open blocked or
  // waiting period and pending event at its next event.
  std::atomic<bool> _monitorStopPending{false};
  // The stores between begin and end are release stores and the copy's
  // loads acquire loads (copyEventAtomically), which order them against
  // the counter without fences.
  void beginMonitorWrite() { _monitorSequence.fetch_add(1, std::memory_order_relaxed); }
  void endMonitorWrite() { _monitorSequence.fetch_add(1, std::memory_order_release); }
  // The pending event copied into `out`; false when there is none.
  bool copyPendingEvent(MonitorEvent& out) const;
  // Applies a switch-off of monitor recording (the owner only).
  void applyMonitorStop();
  std::int64_t _lastMonitorChange = 0;
  std::int32_t _lastMonitorKind = 2;
  std::int64_t _payloadTime = 0;
  std::int64_t _blockedSincePayload = 0;
  std::int64_t _waitingSincePayload = 0;
  std::int64_t _netIoSincePayload = 0;
  // Thread-state totals at the last probe payload, and its CPU-time estimate.
  std::int64_t _payloadWaiting = 0;
  std::int64_t _payloadBlocked = 0;
  std::int64_t _payloadNetIo = 0;
  std::int64_t _payloadCpuTime = 0;
  bool _stackCaptured = false;
  std::int32_t _probeDepth = 0;
  bool _lockManagerState = false;
  bool _sleeping = false;
  bool _inSleepMethod = false;
  bool _samplerStateOnly = false;
  bool _netIoFromStack = false;
  // Set from the thread's name at its start and at every renaming (by the
  // renaming thread), read by the owner: relaxed atomics, so the owner never
  // reads the name text another thread may be replacing.
  RelaxedValue<bool> _javaFxThread = false;
  RelaxedValue<bool> _agentThreadName = false;  // the name begins with "_mervolant"
  // The reset request: its time and whether call-site ids go too.
  std::atomic<std::int64_t> _resetTime{0};
  std::atomic<bool> _clearCallSitesOnReset{false};

 private:
  bool ended() const { return _stateCode.load(std::memory_order_relaxed) == THREAD_ENDED; }
  void startWaitingPeriod(std::int64_t now);
  void endWaiting(std::int64_t time, std::int64_t overhead);
  void endBlocked(std::int64_t time, std::int64_t overhead);
  // Ends the period that began at `start`; its time less half the overhead
  // goes to slot 1 (waiting) or 2 (blocked) and to _lastPeriodTime.
  void endPeriod(std::int64_t start, std::int64_t time, std::int64_t overhead, std::int64_t& sinceEvent,
                 std::int64_t& sincePayload, int slot);
  std::int64_t _lastPeriodTime = 0;
  // Steps of exitMethod after the frame was popped.
  std::int32_t leaveNode(JNIEnv* env, CallStackTree* node, std::int64_t overhead);
  void beforeExit(std::int64_t overhead);
  // The common path of entries and exits is inline; what it rarely meets
  // runs out of line, so that the common path stays short.
  inline void addElapsedTimeInline(std::int64_t now, std::int64_t overhead);
  __attribute__((noinline)) void addElapsedTimeRare(std::int64_t now, std::int64_t overhead);
  __attribute__((noinline)) bool overflowFrame();
  // The full rule of pushFrame after the frame was pushed.
  __attribute__((noinline)) bool recordsFrame(MethodDesc* method, bool callerFiltered) const;
  // A default current node, an open monitor state or a pending reset.
  inline bool needsEventPreparation() const;
  __attribute__((noinline)) void prepareEvent(std::int64_t overhead, bool entry);
  void prepareFrameStateTimes();
  __attribute__((noinline)) std::uint16_t entryLine(std::int32_t line, bool keepLine, bool specialFrame,
                                                    std::int32_t lineHint) const;
  __attribute__((noinline)) void enterSleepMethod(std::int64_t now);
  // Leaves the frames above `method` for an exit that is not of the top
  // frame; true when `method` is then the top frame.
  __attribute__((noinline)) bool unwindTo(JNIEnv* env, MethodDesc* method, std::int64_t overhead, bool strict);
  std::uint8_t effectiveSampleState() const;
  // The child of `parent` for the method and line, found or added: first
  // through the owner's cache of children, else by the list scan (which
  // refills the cache). A cached node is used only while its parent link,
  // method and line still match, so recycled nodes are never taken.
  CallStackTree* childNode(CallStackTree* parent, MethodDesc* method, std::uint16_t line);
  static constexpr std::size_t kChildCacheSize = 1024;
  // The node that the last exit left (checked like a cached child).
  CallStackTree* _lastLeftNode = nullptr;
  // Allocated with the stack and freed with it: an ended thread's record
  // keeps none of it.
  CallStackTree** _childCache = nullptr;
  void addStateTimeToFrames(int slot, std::int64_t t);
  // Adds the open time of S to `copy` (the copy of S's current node whose
  // copied root is `copyRoot`); false when nothing was added.
  bool addOpenTime(const OpenFrameTimes& s, CallStackTree* copy, const CallStackTree* copyRoot, std::int64_t now) const;
  // Time type 2: runnable wall time of a node, converted at the next CPU
  // time sample (out of line: elapsed-time entries and exits never call it).
  __attribute__((noinline)) void addRunnableWallTime(CallStackTree* node, std::int64_t t);
};

} // namespace mervolant

/*
 * Keeps one thread's shadow stack and call tree and charges the thread's time to the tree's nodes.
 * An entry pushes a frame and, if the frame is recorded, moves the current node to a child; an
 * exit pops the frame and goes back to the parent. Each such event first books the time since the
 * last one on the node that was current, less the waiting, blocked and net-I/O periods booked on
 * their own. Other threads only request a reset or a monitor stop through flags, which are applied
 * at a later event. Views copy the open times as a snapshot and use it only if a second snapshot
 * is equal.
 */
#include "cpu/LiveThreadManager.h"

#include "cpu/ProbePayloads.h"

#include <algorithm>
#include <cstdlib>

#include "core/AgentOptions.h"
#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LockMask.h"
#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"
#include "core/SessionLock.h"
#include "core/StartupState.h"
#include "cpu/CSTMergeVisitor.h"
#include "cpu/CSTVisitor.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/CpuRecording.h"
#include "cpu/InstrumentedCalls.h"
#include "core/MethodStats.h"
#include "cpu/MonitorRegistry.h"
#include "cpu/ProbePayloads.h"
#include "cpu/ProfiledMethod.h"
#include "runtime/Clock.h"
#include "runtime/FatalAssert.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

namespace {

// The thread's CPU time from the JVM; an error (no capability, say) skips
// the sample.
bool jvmThreadCpuTime(std::int64_t* micros) {
  jvmtiEnv* ti = jvmti();
  jlong nanos = 0;
  if (ti == nullptr || !gThreadCpuTime.load(std::memory_order_relaxed) ||
      ti->GetCurrentThreadCpuTime(&nanos) != JVMTI_ERROR_NONE) {
    return false;
  }
  *micros = nanos / 1000;
  return true;
}

// Written by the sampler thread at each state sample, read by any thread.
std::atomic<std::int32_t> gSampledRunnableThreads{0};

std::int32_t sampledRunnableThreads() { return gSampledRunnableThreads.load(std::memory_order_relaxed); }

// Stands for a call site without known line; entryLine replaces it by the hint or by 0.
constexpr std::uint16_t kLineUnknown = 65535;

// Index into FrameStateTimes::times. Other methods pass 0, 1, 2 and 3 as plain numbers, so a
// change of the order here has to be made there as well.
int stateSlot(std::uint8_t state) {
  switch (state) {
    case THREAD_RUNNABLE: return 0;
    case THREAD_WAITING: return 1;
    case THREAD_BLOCKED: return 2;
    case THREAD_NET_IO: return 3;
    default: return -1;
  }
}

// Adds `t` to a node by state: runnable time to the node and its ancestors,
// the others to its state times with `count`.
void addNodeStateTime(CallStackTree* node, std::uint8_t state, std::int64_t t, std::uint32_t count) {
  switch (state) {
    case THREAD_RUNNABLE: node->addTime(t, true); break;
    case THREAD_BLOCKED: node->addBlockedTime(t, count); break;
    case THREAD_WAITING: node->addWaitingTime(t, count); break;
    case THREAD_NET_IO: node->addNetIoTime(t, count); break;
    default: break;
  }
}

bool isRoot(const CallStackTree* node) { return node->method == nullptr; }

// The slot of (parent, method, line) in a record's child cache.
// One multiplication: the high bits of the product mix all bits of the key.
template <unsigned kBits>
std::size_t childCacheSlot(const CallStackTree* parent, const MethodDesc* method, std::uint16_t line) {
  constexpr std::uint64_t kMix = 0x9E3779B97F4A7C15ull;
  // The parent is shifted by one bit so that swapping the two pointers gives another key, and the
  // line takes the top 16 bits.
  const std::uint64_t k = reinterpret_cast<std::uintptr_t>(method) ^ (reinterpret_cast<std::uintptr_t>(parent) << 1) ^
                          (static_cast<std::uint64_t>(line) << 48);
  // With 9 bits the product is shifted right by 55, which leaves a slot from 0 to 511.
  return static_cast<std::size_t>((k * kMix) >> (64 - kBits));
}

} // namespace

ThreadRecordSettings gThreadRecordSettings;
ThreadClock gThreadClock{&currentTimeMicros, &jvmThreadCpuTime, &sampledRunnableThreads};

void setSampledRunnableThreads(std::int32_t count) {
  gSampledRunnableThreads.store(count, std::memory_order_relaxed);
}

namespace {

std::uint64_t nextRecordSerial() {
  static std::atomic<std::uint64_t> serial{0};
  return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace

LiveThreadManager::LiveThreadManager(ProfilingSession* session, jweak thread)
    : _serial(nextRecordSerial()), _session(session), _threadRef(thread), _currentNode(_cpuRoot) {
  // Index 0 of the stack stays unused and a push needs a depth of at most capacity - 2. A capacity
  // of 2 is thus the smallest that can hold a frame, at index 1.
  _capacity = std::max<std::int32_t>(gThreadRecordSettings.stackSize, 2);
  _stack = new MethodDesc*[static_cast<std::size_t>(_capacity)]();
  _frameHasNode = new std::uint8_t[static_cast<std::size_t>(_capacity)]();
  // Zeroed by the parentheses: childNode takes a null slot as empty.
  _childCache = new CallStackTree*[kChildCacheSize]();
  _payloadTime = gThreadClock.now();
  _runnableWallTimes.reserve(16);
}

LiveThreadManager::~LiveThreadManager() {
  dropStack();
  delete _frameStateTimes;
}

// The null _stack is what makes later entries and exits return at once. The cache holds pointers
// to nodes of the tree but does not own them, so only the array is freed.
void LiveThreadManager::dropStack() {
  delete[] _stack;
  delete[] _frameHasNode;
  delete[] _childCache;
  _stack = nullptr;
  _frameHasNode = nullptr;
  _childCache = nullptr;
  _lastLeftNode = nullptr;
  _depth = 0;
  _overflowDepth = 0;
}

__attribute__((always_inline)) inline CallStackTree* LiveThreadManager::childNode(CallStackTree* parent,
                                                                                MethodDesc* method,
                                                                                std::uint16_t line) {
  // A loop that calls one method again meets the node it just left.
  CallStackTree* last = _lastLeftNode;
  if (last != nullptr && last->parent == parent && last->method == method && last->line == line) return last;
  constexpr unsigned kPairBits = 9;
  static_assert(kChildCacheSize == 2u << kPairBits, "pairs of slots, a power of two of them");
  // Two ways per slot pair: the newest entry first, the one before it second.
  CallStackTree** pair = &_childCache[2 * childCacheSlot<kPairBits>(parent, method, line)];
  for (int way = 0; way < 2; ++way) {
    // Parent, method and line are all compared, so two keys that share a slot pair cannot be taken
    // for one another.
    CallStackTree* c = pair[way];
    if (c != nullptr && c->parent == parent && c->method == method && c->line == line) return c;
  }
  CallStackTree* c = parent->findOrAddChild(method, line, &_pool);
  // The newest node moves to the front and pushes the former first to the second place; the former
  // second is forgotten by the cache but stays in the tree.
  pair[1] = pair[0];
  pair[0] = c;
  return c;
}

void LiveThreadManager::addStateTimeToFrames(int slot, std::int64_t t) {
  if (_frameStateTimes == nullptr || t < 0 || slot < 0) return;
  // Each open frame gets the time, not just the top one, so a frame's totals include those of its
  // callees.
  for (FrameStateTimes& f : *_frameStateTimes) f.times[slot] += static_cast<std::uint32_t>(t);
}

void LiveThreadManager::addFrameStateTime(std::uint8_t state, std::int64_t t) {
  addStateTimeToFrames(stateSlot(state), t);
}

// The common case (runnable, elapsed time, no override or net I/O) inline in
// entries and exits; the others out of line.
inline void LiveThreadManager::addElapsedTimeInline(std::int64_t now, std::int64_t overhead) {
  CallStackTree* node = _currentNode;
  if (__builtin_expect((_overrideStart | _netIoStart) != 0 || _javaFxThread || gThreadRecordSettings.timeType == 2,
                       0)) {
    addElapsedTimeRare(now, overhead);
    return;
  }
  // Periods that were already booked are taken out. With now 1000, the last event at 400, 150
  // blocked since then and an overhead of 10, the node gets 440 as runnable time.
  std::int64_t t = now - _netIoSinceEvent - _waitingSinceEvent - _blockedSinceEvent - _lastEventTime - overhead;
  if (t < 0) t = 0;
  if (_frameStateTimes != nullptr) addStateTimeToFrames(0, t);
  node->addTime(t, true);
  // Cleared once used, or the next event would subtract the same periods again.
  _blockedSinceEvent = 0;
  _waitingSinceEvent = 0;
  _netIoSinceEvent = 0;
}

void LiveThreadManager::addElapsedTime(std::int64_t now, std::int64_t overhead) { addElapsedTimeInline(now, overhead); }

void LiveThreadManager::addElapsedTimeRare(std::int64_t now, std::int64_t overhead) {
  CallStackTree* node = _currentNode;
  // While a status override is open, the whole time since the last event goes to the overridden
  // state; monitor and net-I/O periods are not subtracted, since they are not booked on their own
  // meanwhile.
  if (_overrideStart != 0) {
    std::int64_t t = std::max<std::int64_t>(0, now - _lastEventTime - overhead);
    addFrameStateTime(_overrideState, t);
    addNodeStateTime(node, _overrideState, t, 0);
    // The open period is booked up to now, so its start moves along and its end will book only the
    // rest. The same holds for net I/O below.
    _overrideStart = now;
  } else if (_netIoStart != 0) {
    std::int64_t t = std::max<std::int64_t>(0, now - _lastEventTime - overhead);
    node->addNetIoTime(t, 0);
    addStateTimeToFrames(3, t);
    _netIoStart = now;
  } else {
    std::int64_t t = std::max<std::int64_t>(
        0, now - _netIoSinceEvent - _waitingSinceEvent - _blockedSinceEvent - _lastEventTime - overhead);
    // On a JavaFX thread, time spent in a frame directly below the root counts as waiting and not
    // as running.
    if (_javaFxThread && node->parent == _cpuRoot) {
      node->addWaitingTime(t, 0);
    } else {
      addStateTimeToFrames(0, t);
      if (gThreadRecordSettings.timeType != 2) {
        node->addTime(t, true);
      } else {
        // In this time type the wall time is only collected here; updateCpuTimeFactor scales it
        // and gives it to the nodes later.
        addRunnableWallTime(node, t);
      }
    }
  }
  _blockedSinceEvent = 0;
  _waitingSinceEvent = 0;
  _netIoSinceEvent = 0;
}

__attribute__((always_inline)) inline bool LiveThreadManager::pushFrame(MethodDesc* method, bool callerFiltered,
                                                                       bool specialFrame) {
  // With a capacity of 10, a depth of 8 still pushes to index 9, the last one, and a depth of 9
  // overflows.
  if (__builtin_expect(_depth > _capacity - 2, 0)) return overflowFrame();
  _depth += 1;
  _stack[_depth] = method;
  // An unfiltered method of an application class entered from profiled code
  // is recorded whatever its caller and mode: the full rule answers true for
  // it. With dynamic instrumentation the frame of an exceptional method's run
  // is always recorded.
  const ClassData* cls = method->_class;
  const bool recorded = (!callerFiltered && cls != nullptr && !cls->_agentClass && method->_ignored == 0 &&
                         method->_filterState == 0) ||
                        (specialFrame && gThreadRecordSettings.cpuMode == 1) || recordsFrame(method, callerFiltered);
  // Remembered for the exit: a frame without node is only popped, while one with a node also moves
  // the current node to its parent.
  _frameHasNode[_depth] = recorded ? 1 : 0;
  return recorded;
}

bool LiveThreadManager::overflowFrame() {
  // Deep but legal recursion: the frames beyond the capacity are counted,
  // not recorded, and popped again by their exits.
  if (!_overflowReported) {
    _overflowReported = true;
    MessageUtil::printMessage("FATAL ERROR: Stack overflow. Aborting.");
    MessageUtil::printMessage("Increase the stack size by adding ,stack=value to the -agentpath parameter");
    MessageUtil::printMessage("Current stack size is %d.", _capacity);
  }
  ++_overflowDepth;
  return false;
}

bool LiveThreadManager::recordsFrame(MethodDesc* method, bool callerFiltered) const {
  const bool filtered = !isProfiledMethod(method);
  // The call's idea of filtering has to agree with the method's own state. At the root there is no
  // caller node to disagree with, so the first frame passes.
  const bool mismatch = callerFiltered != filtered && !isRoot(_currentNode);
  // The new frame is already pushed at _depth, so its caller is one below. A sleep method in
  // between is skipped and its own caller is judged instead.
  int parentIndex = _depth - 1;
  if (parentIndex >= 1 && _stack[parentIndex] != nullptr && _stack[parentIndex]->_kind == METHOD_KIND_SLEEP) {
    --parentIndex;
  }
  MethodDesc* parent = parentIndex >= 1 ? _stack[parentIndex] : nullptr;
  ClassData* cls = method->_class;
  // Dynamic instrumentation reports only the calls it chose to record: the
  // rule's first answer stands. The other modes drop agent classes (unless
  // "sample-agent"), ignored methods and methods folded into their class.
  const bool dynamic = gThreadRecordSettings.cpuMode == 1;
  if (!dynamic && gAgentOptions.sampleAgent && cls != nullptr && cls->_agentClass) return true;
  if (mismatch) return false;

  // A filtered method is recorded only at the root, without a known parent, or directly below a
  // boundary method.
  const bool recorded = !filtered || isRoot(_currentNode) || parent == nullptr || isBoundaryMethod(parent);
  if (!recorded || dynamic) return recorded;
  if (cls == nullptr || cls->_agentClass || method->_ignored || method->_filterState == 2) return false;
  if (cls->_kind == CLASS_KIND_CUMULATED || cls->_kind == CLASS_KIND_UNRECORDED || method->_filterState == 0) {
    return true;
  }
  // What is left is dropped when its parent is ignored or in filter state 2.
  return !(parent != nullptr && (parent->_ignored || parent->_filterState == 2));
}

inline bool LiveThreadManager::needsEventPreparation() const {
  return _currentNode == nullptr || (_waitingStart | _blockedStart) != 0 ||
         _resetPending.load(std::memory_order_acquire);
}

void LiveThreadManager::prepareEvent(std::int64_t overhead, bool entry) {
  if (_currentNode == nullptr) {
    _currentNode = _cpuRoot;
    _depth = 0;
  }
  if (entry) prepareFrameStateTimes();
  // In sampling mode the sampler thread enters and leaves the frames: the
  // owner drops its monitor state at its own next monitor event instead.
  if (gThreadRecordSettings.cpuMode != 3 && _monitorStopPending.load(std::memory_order_acquire)) applyMonitorStop();
  // A thread that runs instrumented code is no longer blocked or waiting.
  if (!_lockManagerState && !_sleeping && !(entry && _inSleepMethod) && gThreadRecordSettings.cpuMode != 3 &&
      (_waitingStart != 0 || _blockedStart != 0)) {
    // Periods of a lock manager and of a sleep have their own ends and stay open. A call made
    // inside the sleep method does not end its period, but an exit does, because beforeExit has
    // cleared _inSleepMethod by then.
    endMonitorState(gThreadClock.now(), overhead);
  }
  // Comes last, so that a period just ended above is cleared together with the values from before
  // the request.
  if (_resetPending.load(std::memory_order_acquire)) applyReset();
}

bool LiveThreadManager::copyPendingEvent(MonitorEvent& out) const {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The writer makes the number odd while it changes the event. A copy counts only if the number
    // was even before and is the same afterwards; otherwise it may mix two events and is made
    // again.
    const std::uint32_t before = _monitorSequence.load(std::memory_order_acquire);
    if ((before & 1) != 0) continue;  // being written
    const MonitorEvent* e = __atomic_load_n(&_pendingEvent, __ATOMIC_ACQUIRE);
    if (e != nullptr) copyEventAtomically(out, *e);
    if (_monitorSequence.load(std::memory_order_relaxed) == before) return e != nullptr;
  }
  // After 1000 attempts the reader gives up instead of waiting for the writer. The caller gets the
  // same answer as for no event and must not use the copy.
  return false;
}

void LiveThreadManager::applyMonitorStop() {
  // Cleared before the work, so that a stop requested meanwhile stays pending for a later event.
  _monitorStopPending.store(false, std::memory_order_relaxed);
  beginMonitorWrite();
  __atomic_store_n(&_pendingEvent, static_cast<MonitorEvent*>(nullptr), __ATOMIC_RELEASE);
  endMonitorWrite();
  // The open periods are dropped and not ended: none of their time reaches a node.
  _blockedStart = 0;
  _waitingStart = 0;
  _monitorRecord = nullptr;
  _lockManagerState = false;
}

void LiveThreadManager::prepareFrameStateTimes() {
  if (!_recordMethodStats) {
    delete _frameStateTimes;
    _frameStateTimes = nullptr;
  } else if (_frameStateTimes == nullptr) {
    // May be created while frames are already open. Those have no entry in it, which is why
    // leaveNode tests for an empty vector before it takes the last one.
    _frameStateTimes = new std::vector<FrameStateTimes>();
    _frameStateTimes->reserve(64);
  }
}

std::uint16_t LiveThreadManager::entryLine(std::int32_t line, bool keepLine, bool specialFrame,
                                           std::int32_t lineHint) const {
  const ThreadRecordSettings& s = gThreadRecordSettings;
  // The runs of an exceptional method share one node with this special line while they are open;
  // mergeExceptionalExit later moves the values to the numbered slots.
  if (specialFrame && s.timeType != 2) return SpecialLine::kOpenFrame;
  if (!keepLine && !s.lineNumbers) return 0;
  if (line == kLineUnknown) {
    // The hint counts only below a profiled caller.
    return _currentNode->method != nullptr && isProfiledMethod(_currentNode->method)
               ? static_cast<std::uint16_t>(lineHint)
               : 0;
  }
  return static_cast<std::uint16_t>(line);
}

// Answers -1 when the frame gets no node, 0 when it gets one but no time was taken, and the time
// of the event otherwise.
std::int64_t LiveThreadManager::enterMethod(JNIEnv* env, MethodDesc* method, std::int32_t line,
                                            std::int64_t overhead, bool callerFiltered, bool accountTime,
                                            bool keepLine, bool specialFrame, std::int32_t lineHint) {
  if (_stack == nullptr) return -1;
  MV_ASSERT_NOT_NULL(method);
  // The rare steps before the frame (a default current node, the frame-time
  // vector switched with method statistics, the end of a monitor state, a
  // pending reset) run out of line.
  if (__builtin_expect(needsEventPreparation() || (_frameStateTimes != nullptr) != _recordMethodStats, 0)) {
    prepareEvent(overhead, true);
  }
  const ThreadRecordSettings& s = gThreadRecordSettings;
  const std::uint16_t nodeLine =
      specialFrame || keepLine || s.lineNumbers ? entryLine(line, keepLine, specialFrame, lineHint) : 0;

  if (__builtin_expect(_overflowDepth > 0, 0)) {
    // While frames beyond the capacity are open, entries and exits only count. This keeps them
    // paired: with two such frames open, the next two exits bring the count to 0 and the third one
    // pops a real frame.
    ++_overflowDepth;
    return -1;
  }
  if (!pushFrame(method, callerFiltered, specialFrame)) return -1;

  std::int64_t now = 0;
  if (_recording && accountTime) {
    now = gThreadClock.now();
    // Before this event's wall time is added: the factor is meant for the time collected up to the
    // last event.
    if (s.timeType == 2) updateCpuTimeFactor(now);
    // The time before the entry belongs to the caller, so it is booked before the current node
    // moves. An event time of -1, as after a reset, means that no period is open.
    if (_lastEventTime > -1) addElapsedTimeInline(now, overhead);
  }
  CallStackTree* node = childNode(_currentNode, method, nodeLine);
  _currentNode = node;
  // One element for each node entered, added after the elapsed time so that the new frame does not
  // receive its caller's share.
  if (_frameStateTimes != nullptr) _frameStateTimes->push_back(FrameStateTimes{{0, 0, 0, 0}});
  // The node of an earlier run is found again under the same line. A count means that values of
  // that run are still on it; they are folded away before this run is counted.
  if (__builtin_expect(nodeLine == SpecialLine::kOpenFrame, 0) && accountTime && node->count.get() != 0) {
    mergeExceptionalExit(env, node, node->parent);
  }
  if (_recording && accountTime && now >= 1) {
    node->addCount(1, false);
    _lastEventTime = now;
  }
  if (__builtin_expect(method == gThreadSleepMethod.load(std::memory_order_relaxed) ||
                           method == gObjectWaitMethod.load(std::memory_order_relaxed),
                       0)) {
    // Called after the current node has moved, so the waiting time will be booked on the sleep or
    // wait method itself.
    enterSleepMethod(now);
  }
  return now;
}

void LiveThreadManager::enterSleepMethod(std::int64_t now) {
  _inSleepMethod = true;
  _lastMonitorChange = now;
  _lastMonitorKind = 2;
  if (_waitingStart == 0) startWaitingPeriod(now);
}

void LiveThreadManager::startWaitingPeriod(std::int64_t now) {
  _lockManagerState = false;
  // A period opened without a time of its own starts now.
  _waitingStart = now != 0 ? now : gThreadClock.now();
  _monitorRecord = nullptr;
  if (!ended()) {
    _samplerStateOnly = false;
    _stateCode.store(THREAD_WAITING, std::memory_order_relaxed);
  }
}

__attribute__((always_inline)) inline void LiveThreadManager::beforeExit(std::int64_t overhead) {
  _inSleepMethod = false;
  if (__builtin_expect(needsEventPreparation(), 0)) prepareEvent(overhead, false);
}

// Answers the line of the node that was left, or -1 when no node was left.
std::int32_t LiveThreadManager::exitMethod(JNIEnv* env, MethodDesc* method, std::int64_t overhead, bool strict) {
  if (_stack == nullptr) return -1;
  if (__builtin_expect(_overflowDepth > 0, 0)) {
    // The exit of a frame beyond the capacity.
    --_overflowDepth;
    return -1;
  }
  beforeExit(overhead);
  if (__builtin_expect(method == nullptr || _depth < 1 || _stack[_depth] != method, 0) &&
      !unwindTo(env, method, overhead, strict)) {
    return -1;
  }
  const bool hadNode = _frameHasNode[_depth] != 0;
  _depth -= 1;
  // The caller's node is still the current one, so there is nothing to book here and the time goes
  // on counting for it.
  if (!hadNode) return -1;
  return leaveNode(env, _currentNode, overhead);
}

// Brings the named method to the top of the stack. With A, B and C open, an exit of A first leaves
// C and B, each as a normal exit with its own time, and then answers true so that the caller
// leaves A.
bool LiveThreadManager::unwindTo(JNIEnv* env, MethodDesc* method, std::int64_t overhead, bool strict) {
  // Without a method the top frame is meant, if there is one.
  if (method == nullptr) return _depth >= 1;
  // A strict exit while recording accepts only the top frame and changes nothing otherwise.
  if (strict && _recording && (_depth < 1 || _stack[_depth] != method)) return false;
  // Frames whose exits were lost are left first.
  while (_depth >= 1 && _stack[_depth] != nullptr && _stack[_depth] != method) {
    int found = _depth - 1;
    while (found >= 1 && _stack[found] != method) --found;
    // The search covers the whole stack before anything is popped. The nested calls of exitMethod
    // name the top frame and therefore do not unwind again.
    if (found < 1) {
      // Not on the stack: every open frame is left.
      while (_depth >= 1) exitMethod(env, _stack[_depth], overhead, false);
      return false;
    }
    exitMethod(env, _stack[_depth], overhead, strict);
  }
  return _depth >= 1 && _stack[_depth] == method;
}

__attribute__((always_inline)) inline std::int32_t LiveThreadManager::leaveNode(JNIEnv* env, CallStackTree* node,
                                                                               std::int64_t overhead) {
  if (_recording) {
    std::int64_t now = gThreadClock.now();
    if (_lastEventTime > -1) addElapsedTimeInline(now, overhead);
    // Set even when no period was open: from here on the parent's time runs.
    _lastEventTime = now;
  }
  if (__builtin_expect(_frameStateTimes != nullptr, 0) && !_frameStateTimes->empty()) {
    if (node->method != nullptr) {
      // The totals of this frame alone, complete now that the time up to the exit has been added
      // above.
      recordMethodStats(env, _session, node->method, _frameStateTimes->back().times);
    }
    _frameStateTimes->pop_back();
  }
  if (__builtin_expect(gCallTracing.load(std::memory_order_relaxed), 0)) {
    recordCallTraceExit(env, this, node, _lastEventTime);
  }
  CallStackTree* parent = node->parent != nullptr ? node->parent : _cpuRoot;
  _currentNode = parent;
  // Kept for childNode, which finds the same node without a search when a loop calls the method
  // again.
  _lastLeftNode = node;
  // The run is over: its values move to a slot or to the sum, and the node is cleared for the next
  // run.
  if (__builtin_expect(node->line == SpecialLine::kOpenFrame, 0)) mergeExceptionalExit(env, node, parent);
  return node->line;
}

// Leaves the frames above the method and keeps the method open. If it is null or not on the stack,
// all frames are left.
void LiveThreadManager::exitMethodExceptionally(JNIEnv* env, MethodDesc* method, std::int64_t overhead) {
  if (_stack == nullptr) return;
  while (_overflowDepth > 0) --_overflowDepth;
  beforeExit(overhead);
  while (_depth > 0 && _stack[_depth] != method) {
    const bool hadNode = _frameHasNode[_depth] != 0;
    _depth -= 1;
    if (hadNode) leaveNode(env, _currentNode, overhead);
  }
}

void LiveThreadManager::mergeExceptionalExit(JNIEnv* env, CallStackTree* special, CallStackTree* parent) {
  if (special == nullptr || parent == nullptr) return;
  // Payloads of re-marked call sites move with the Java half's probe data,
  // after THREAD_LOCK is released: (old mark, new mark) pairs of the sum and
  // of the slot.
  std::vector<std::pair<std::int32_t, std::int32_t>> movedToSum;
  std::vector<std::pair<std::int32_t, std::int32_t>> movedToSlot;
  {
    SessionLock hold(_session, THREAD_LOCK, env);
    const std::int32_t mode = gThreadRecordSettings.exceptionalTimeType;
    const std::int32_t cap = gThreadRecordSettings.exceptionalCap;
    MethodDesc* m = special->method;
    // Holds the run with the smallest time, which is the one that loses its place; it starts with
    // the run that just ended.
    CallStackTree* best = special;
    std::int64_t bestTime = getTreeTime(special, mode);
    CallStackTree* target = nullptr;
    for (int i = 0; i < cap && SpecialLine::kFirstSlot - i >= SpecialLine::kLowest; ++i) {
      auto slotLine = static_cast<std::uint16_t>(SpecialLine::kFirstSlot - i);
      CallStackTree* slot = parent->findChild(m, slotLine);
      if (slot == nullptr) {
        // As long as fewer than cap slots exist, the run simply gets a new one and nothing is
        // pushed out.
        target = parent->addChild(m, slotLine, &_pool);
        break;
      }
      std::int64_t t = getTreeTime(slot, mode);
      // With three slots of 80, 30 and 60 and a new run of 50, the slot of 30 is picked: it is
      // added to the sum of the other runs and the new run takes its place. With a new run of 20,
      // that run itself goes into the sum and the slots stay as they are.
      if (t < bestTime) {
        best = slot;
        bestTime = t;
      }
    }
    auto mergeInto = [&](CallStackTree* source, CallStackTree* into,
                         std::vector<std::pair<std::int32_t, std::int32_t>>& moved) {
      CSTExceptionalMergeVisitor merge;
      merge.currentTarget = into;
      merge.pool = &_pool;
      merge.session = _session;
      merge.env = env;
      accept(source, merge);
      for (const auto& p : merge.marks) {
        moved.emplace_back(static_cast<std::int32_t>(p.first), static_cast<std::int32_t>(p.second));
      }
    };
    if (target == nullptr) {
      if (bestTime >= 0) mergeInto(best, parent->findOrAddChild(m, SpecialLine::kOtherRuns, &_pool), movedToSum);
      if (best != special) target = best;
    }
    if (target != nullptr) {
      // A reused slot still holds the values of the run that went into the sum, so it is cleared
      // before the new run is merged in.
      CSTClearVisitor clearTarget;
      accept(target, clearTarget);
      mergeInto(special, target, movedToSlot);
    }
    CSTClearVisitor clearSpecial;
    // Only after both merges, which may read from this node.
    accept(special, clearSpecial);
  }
  if (!movedToSum.empty()) moveProbePayloads(movedToSum, true, env);
  if (!movedToSlot.empty()) moveProbePayloads(movedToSlot, false, env);
}

void LiveThreadManager::addRunnableWallTime(CallStackTree* node, std::int64_t t) {
  // The sum is the divisor of the next factor and has to match the list below, so both are changed
  // and cleared together.
  _runnableWallSum += t;
  auto it = std::find_if(_runnableWallTimes.begin(), _runnableWallTimes.end(),
                         [node](const auto& e) { return e.first == node; });
  if (it != _runnableWallTimes.end()) {
    it->second += t;
  } else {
    _runnableWallTimes.emplace_back(node, t);
  }
}

void LiveThreadManager::updateCpuTimeFactor(std::int64_t now) {
  std::int64_t cpu = 0;
  // A CPU time that cannot be read skips this sample.
  if (!gThreadClock.threadCpuTime(&cpu)) return;
  std::int64_t stored = _cpuTime.get();
  // No sample yet, or none since a reset: this one only sets the base for the next difference.
  if (stored == -1) {
    _cpuTime.set(cpu);
    _cpuSampleWallTime = now;
    return;
  }
  // The CPU clock has not moved. The wall times stay collected and are shared out at a later
  // sample.
  if (cpu == stored) return;
  if (_runnableWallSum > 0 && now - _cpuSampleWallTime > 0) {
    // With 300 of CPU time for 1200 of collected wall time the factor is 0.25, and a node with 800
    // of wall time is given 200.
    _timeFactor = static_cast<double>(cpu - stored) / static_cast<double>(_runnableWallSum);
    if (_timeFactor < 0) {
      std::int32_t runnable = gThreadClock.runnableThreads();
      // A CPU time that went backwards gives no usable ratio. One share for each runnable thread
      // is used instead, such as 0.25 for four threads, and at least one thread is assumed so that
      // nothing is divided by 0.
      _timeFactor = 1.0 / (runnable > 0 ? runnable : 1);
    }
    for (const auto& e : _runnableWallTimes) {
      e.first->addTime(static_cast<std::int64_t>(static_cast<double>(e.second) * _timeFactor), true);
    }
    _runnableWallTimes.clear();
    _runnableWallSum = 0;
  }
  _cpuTime.set(cpu);
  _cpuSampleWallTime = now;
}

void LiveThreadManager::enterWait(std::int64_t time, MonitorRecord* monitorRecord, bool lockManager) {
  _lastMonitorChange = time;
  _lastMonitorKind = 2;
  // A wait without monitor record does not restart a period that is already open, so the earlier
  // start is kept.
  if (monitorRecord == nullptr && _waitingStart != 0) return;
  _lockManagerState = lockManager;
  _waitingStart = time;
  _monitorRecord = monitorRecord;
  if (!ended()) {
    _samplerStateOnly = false;
    _stateCode.store(THREAD_WAITING, std::memory_order_relaxed);
  }
}

void LiveThreadManager::enterBlocked(std::int64_t time, MonitorRecord* monitorRecord, bool lockManager) {
  _lastMonitorChange = time;
  _lastMonitorKind = 1;
  _lockManagerState = lockManager;
  _blockedStart = time;
  _monitorRecord = monitorRecord;
  if (!ended()) {
    _samplerStateOnly = false;
    _stateCode.store(THREAD_BLOCKED, std::memory_order_relaxed);
  }
}

void LiveThreadManager::enterSleep() {
  _sleeping = true;
  // The lock manager's period is already open and covers the sleep.
  if (_lockManagerState) return;
  std::int64_t now = gThreadClock.now();
  _lastMonitorChange = now;
  _lastMonitorKind = 2;
  if (_waitingStart == 0) startWaitingPeriod(now);
}

void LiveThreadManager::exitSleep() {
  _sleeping = false;
  if (!_lockManagerState) endMonitorState(gThreadClock.now(), 0);
}

void LiveThreadManager::endMonitorState(std::int64_t time, std::int64_t overhead) {
  _lockManagerState = false;
  if (_blockedStart != 0 && _waitingStart != 0) {
    // With both open, the period that began first is ended and takes the whole time; endPeriod
    // clears both starts, so it is booked once. Waiting since 100, blocked since 400 and an end at
    // 500 give 400 of waiting time.
    if (_blockedStart > _waitingStart) {
      endWaiting(time, overhead);
    } else {
      endBlocked(time, overhead);
    }
  } else if (_waitingStart != 0) {
    endWaiting(time, overhead);
  } else if (_blockedStart != 0) {
    endBlocked(time, overhead);
  }
  if (!ended()) {
    _samplerStateOnly = false;
    _stateCode.store(THREAD_RUNNABLE, std::memory_order_relaxed);
  }
}

void LiveThreadManager::endWaiting(std::int64_t time, std::int64_t overhead) {
  endPeriod(_waitingStart, time, overhead, _waitingSinceEvent, _waitingSincePayload, 1);
  _timing.waitingTime.add(_lastPeriodTime);
  _timing.waitingCount.add(1);
}

void LiveThreadManager::endBlocked(std::int64_t time, std::int64_t overhead) {
  endPeriod(_blockedStart, time, overhead, _blockedSinceEvent, _blockedSincePayload, 2);
  _timing.blockedTime.add(_lastPeriodTime);
  _timing.blockedCount.add(1);
}

void LiveThreadManager::endPeriod(std::int64_t start, std::int64_t time, std::int64_t overhead,
                                  std::int64_t& sinceEvent, std::int64_t& sincePayload, int slot) {
  _waitingStart = 0;
  _blockedStart = 0;
  std::int64_t t = time != 0 ? time : gThreadClock.now();
  // Has to run before the monitor record is cleared below.
  finishMonitorPeriod(this, t, slot == 2);
  _monitorRecord = nullptr;
  std::int64_t elapsed = t - start;
  // During net I/O or a status override the time is booked under that state, so this period must
  // not be taken off the running time or added to the node.
  const bool plain = _netIoStart == 0 && _overrideStart == 0;
  if (plain) {
    // The full length is noted for the next event to subtract, while the node gets it less half
    // the overhead: a period of 100 with an overhead of 20 notes 100 and books 90.
    sinceEvent += elapsed;
    sincePayload += elapsed;
  }
  std::int64_t e = std::max<std::int64_t>(0, elapsed - overhead / 2);
  if (_recording && plain && _currentNode != nullptr) {
    addStateTimeToFrames(slot, e);
    if (slot == 1) {
      _currentNode->addWaitingTime(e, 1);
    } else {
      _currentNode->addBlockedTime(e, 1);
    }
  }
  // Set even when the node got nothing, because the thread's own totals in endWaiting and
  // endBlocked are taken from it.
  _lastPeriodTime = e;
}

void LiveThreadManager::setNetIo(bool enter) {
  // Levels are nested: the first entry starts the clock and the last exit stops it. An exit
  // without entry is held at 0 by the next line.
  _netIoDepth += enter ? 1 : -1;
  if (_netIoDepth < 0) _netIoDepth = 0;
  if (enter && _netIoDepth == 1) {
    _netIoStart = gThreadClock.now();
  } else if (_netIoStart != 0 && _netIoDepth == 0) {
    std::int64_t elapsed = gThreadClock.now() - _netIoStart;
    // Under an override the time is already being counted for the overridden state.
    if (_overrideStart == 0) {
      _netIoSinceEvent += elapsed;
      _netIoSincePayload += elapsed;
      if (_recording && _currentNode != nullptr) {
        addStateTimeToFrames(3, elapsed);
        _currentNode->addNetIoTime(elapsed, 1);
      }
    }
    _netIoStart = 0;
  }
}

void LiveThreadManager::endNetIo() {
  if (_netIoDepth > 0) {
    // Whatever the nesting, one exit now closes the period and books its time.
    _netIoDepth = 1;
    setNetIo(false);
  }
  _netIoFromStack = false;
}

void LiveThreadManager::setOverrideThreadStatus(std::int32_t status) {
  // Of nested overrides only the outermost sets the state; the inner ones just count.
  if (++_overrideDepth != 1) return;
  _overrideStart = gThreadClock.now();
  switch (status) {
    case 1: _overrideState = THREAD_RUNNABLE; break;
    case 2: _overrideState = THREAD_WAITING; break;
    case 3: _overrideState = THREAD_BLOCKED; break;
    case 5: _overrideState = THREAD_NET_IO; break;
    default: break;
  }
}

void LiveThreadManager::resetOverrideThreadStatus() {
  // The depth before the decrement: 1 means that the outermost override ends.
  const std::int32_t depth = _overrideDepth--;
  if (depth == 1 && _overrideStart >= 1) {
    std::int64_t t = gThreadClock.now() - _overrideStart;
    std::int64_t* sinceEvent = nullptr;
    std::int64_t* sincePayload = nullptr;
    switch (_overrideState) {
      case THREAD_BLOCKED: sinceEvent = &_blockedSinceEvent; sincePayload = &_blockedSincePayload; break;
      case THREAD_WAITING: sinceEvent = &_waitingSinceEvent; sincePayload = &_waitingSincePayload; break;
      case THREAD_NET_IO: sinceEvent = &_netIoSinceEvent; sincePayload = &_netIoSincePayload; break;
      // For a runnable override nothing is noted as booked, so the next event includes this time
      // in the normal running time.
      default: break;
    }
    if (sinceEvent != nullptr) {
      *sinceEvent += t;
      *sincePayload += t;
      if (_recording && _currentNode != nullptr) {
        addNodeStateTime(_currentNode, _overrideState, t, 1);
        addFrameStateTime(_overrideState, t);
      }
    }
    _overrideStart = 0;
  }
  if (_overrideDepth < 0) _overrideDepth = 0;
}

// An override goes before net I/O, and net I/O before blocked. The answer 0 leaves the choice to
// the caller, which takes the sampled or stored state.
std::uint8_t LiveThreadManager::effectiveSampleState() const {
  if (_overrideStart != 0) return _overrideState;
  if (_netIoStart != 0) return THREAD_NET_IO;
  if (_blockedStart != 0) return THREAD_BLOCKED;
  return 0;
}

void LiveThreadManager::setThreadState(std::uint8_t sampled, std::int64_t time, bool addHistory) {
  // A state set by a lock manager is kept against the sampler, unless the state came from the
  // sampler alone.
  if (_samplerStateOnly || !_lockManagerState) _stateCode.store(sampled, std::memory_order_relaxed);
  if (!addHistory || _threadInfo == nullptr) return;
  std::uint8_t state = effectiveSampleState();
  if (state == 0) state = sampled;
  ThreadInfo& info = *_threadInfo;
  // Only changes of state are stored, so an entry holds until the time of the next one.
  if (!info.historyStates.empty() && info.historyStates.back() == state) return;
  info.historyStates.push_back(state);
  // A time of 1234567 is stored as 123.
  info.historyTimes.push_back(static_cast<std::uint32_t>(time / 10000));
}

void LiveThreadManager::addSampleTime(std::int64_t interval) {
  CallStackTree* node = _currentNode;
  // At the root no method is running that could take the sample.
  if (node == nullptr || node == _cpuRoot) return;
  std::uint8_t state = effectiveSampleState();
  if (state == 0) {
    state = _javaFxThread && node->parent == _cpuRoot ? static_cast<std::uint8_t>(THREAD_WAITING) : _stateCode.load(std::memory_order_relaxed);
  }
  addNodeStateTime(node, state, interval, 1);
}

void LiveThreadManager::reserveStateHistory() {
  if (_threadInfo == nullptr) return;
  auto room = [](auto& history) {
    // Leaves room for at least one more entry, so that the next append in setThreadState does not
    // allocate. A full history of 16 grows to 32.
    if (history.size() == history.capacity()) history.reserve(std::max<std::size_t>(16, 2 * history.size()));
  };
  room(_threadInfo->historyStates);
  room(_threadInfo->historyTimes);
}

void LiveThreadManager::requestReset(bool clearCallSites) {
  // Only the request crosses threads: the owner applies every change.
  if (clearCallSites) _clearCallSitesOnReset.store(true, std::memory_order_relaxed);
  // Time and call-site flag are stored before the pending flag, whose release makes them visible
  // to the owner that sees it with acquire.
  _resetTime.store(gThreadClock.now(), std::memory_order_relaxed);
  _resetPending.store(true, std::memory_order_release);
}

void LiveThreadManager::applyReset() {
  const std::int64_t now = _resetTime.load(std::memory_order_relaxed);
  // Reading and clearing in one step keeps the wish for call sites from carrying over to a later
  // reset.
  _cpuRoot->resetValues(_clearCallSitesOnReset.exchange(false, std::memory_order_relaxed));
  _runnableWallSum = 0;
  _runnableWallTimes.clear();
  _cpuTime.set(-1);
  _blockedSinceEvent = 0;
  _waitingSinceEvent = 0;
  _netIoSinceEvent = 0;
  // Open periods go on from the time of the request; what came before it is
  // not recorded.
  if (_blockedStart > 0) _blockedStart = now;
  if (_waitingStart > 0) _waitingStart = now;
  if (_netIoStart > 0) _netIoStart = now;
  if (_overrideStart > 0) _overrideStart = now;
  // No running time is counted until the next event sets a new start.
  _lastEventTime = -1;
  // Published last: a reader that sees the flag clear (acquire) reads the
  // tree after the reset, never timing records being freed.
  _resetPending.store(false, std::memory_order_release);
}

namespace {

template <class T>
T relaxedRead(const T& field) {
  return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

} // namespace

bool LiveThreadManager::OpenFrameTimes::operator==(const OpenFrameTimes& o) const {
  return blockedStart == o.blockedStart && waitingStart == o.waitingStart && netIoStart == o.netIoStart &&
         blockedSince == o.blockedSince && waitingSince == o.waitingSince && netIoSince == o.netIoSince &&
         overrideStart == o.overrideStart && overrideState == o.overrideState && lastEventTime == o.lastEventTime &&
         currentNode == o.currentNode;
}

// The fields are read one by one while the thread may be running, so a snapshot can mix two
// moments. This is why its users compare it with a second one before they add time.
LiveThreadManager::OpenFrameTimes LiveThreadManager::openFrameTimes() const {
  return OpenFrameTimes{relaxedRead(_blockedStart),     relaxedRead(_waitingStart),     relaxedRead(_netIoStart),
                        relaxedRead(_blockedSinceEvent), relaxedRead(_waitingSinceEvent), relaxedRead(_netIoSinceEvent),
                        relaxedRead(_overrideStart),    relaxedRead(_overrideState),    relaxedRead(_lastEventTime),
                        relaxedRead(_currentNode)};
}

// Adds the open period to a copy of the current node and answers whether anything was added; the
// caller then repairs zero counts.
bool LiveThreadManager::addOpenTime(const OpenFrameTimes& s, CallStackTree* copy, const CallStackTree* copyRoot,
                                    std::int64_t now) const {
  // Before the first event (or right after a reset) no runnable period is open.
  std::int64_t runnable =
      s.lastEventTime < 0 ? 0 : now - s.lastEventTime - s.blockedSince - s.waitingSince - s.netIoSince;
  if (s.overrideStart != 0) {
    if (runnable < 1) return false;
    addNodeStateTime(copy, s.overrideState, runnable, 0);
    return true;
  }
  if (s.netIoStart > 0 || s.waitingStart > 0 || s.blockedStart > 0) {
    // If several periods are open, net I/O goes before waiting and waiting before blocked. Their
    // time runs from their own start and not from the last event.
    std::int64_t start = s.netIoStart > 0 ? s.netIoStart : s.waitingStart > 0 ? s.waitingStart : s.blockedStart;
    std::uint8_t state = s.netIoStart > 0 ? THREAD_NET_IO : s.waitingStart > 0 ? THREAD_WAITING : THREAD_BLOCKED;
    if (now - start < 1) return false;
    addNodeStateTime(copy, state, now - start, 1);
    return true;
  }
  if (runnable < 1) return false;
  if (_javaFxThread && copy->parent == copyRoot) {
    copy->addWaitingTime(runnable, 1);
    return true;
  }
  // The CPU share of wall time that is still open is not known yet, so none is added.
  if (gThreadRecordSettings.timeType == 2) return false;
  copy->addTime(runnable, true);
  return true;
}

namespace {

// Whether time of the state counts in a view of the thread-state mode.
bool countsInMode(std::uint8_t state, std::int32_t mode) {
  if (mode == MODE_ALL_STATES) return true;
  switch (state) {
    case THREAD_RUNNABLE: return mode == MODE_RUNNABLE;
    case THREAD_WAITING: return mode == MODE_WAITING;
    case THREAD_BLOCKED: return mode == MODE_BLOCKED;
    case THREAD_NET_IO: return mode == MODE_NET_IO;
    default: return false;
  }
}

} // namespace

// Like addOpenTime, but for a merged view tree limited to one thread state. The answer is the
// length of the open period, even when the mode leaves it out, and 0 when the thread has moved on
// or there is no target.
std::int64_t LiveThreadManager::addOpenFrameTime(const OpenFrameTimes& s, CallStackTree* target, bool asNodeTime,
                                                 std::int32_t mode, std::int64_t now) const {
  if (target == nullptr || !(openFrameTimes() == s)) return 0;
  // Before the first event (or right after a reset) no runnable period is open.
  const std::int64_t runnable =
      s.lastEventTime < 0 ? 0 : now - s.lastEventTime - s.blockedSince - s.waitingSince - s.netIoSince;
  if (s.overrideStart != 0) {
    if (runnable >= 1 && countsInMode(s.overrideState, mode)) {
      // With asNodeTime the view shows a single measure, so the time of any state goes into the
      // node's plain time.
      if (s.overrideState == THREAD_RUNNABLE || asNodeTime) {
        target->addTime(runnable, true);
      } else {
        addNodeStateTime(target, s.overrideState, runnable, 0);
      }
    }
    return runnable;
  }
  std::uint8_t state = THREAD_RUNNABLE;
  std::int64_t t = runnable;
  if (s.netIoStart > 0 || s.waitingStart > 0 || s.blockedStart > 0) {
    const std::int64_t start = s.netIoStart > 0 ? s.netIoStart : s.waitingStart > 0 ? s.waitingStart : s.blockedStart;
    state = s.netIoStart > 0 ? THREAD_NET_IO : s.waitingStart > 0 ? THREAD_WAITING : THREAD_BLOCKED;
    t = now - start;
  } else if (_javaFxThread && s.currentNode != nullptr && s.currentNode->parent == _cpuRoot) {
    // The same rule as for closed periods: directly below the root a JavaFX thread counts as
    // waiting.
    state = THREAD_WAITING;
  } else {
    if (t >= 1 && countsInMode(THREAD_RUNNABLE, mode) && gThreadRecordSettings.timeType != 2) target->addTime(t, true);
    return t;
  }
  if (t >= 1 && countsInMode(state, mode)) {
    if (asNodeTime) {
      target->addTime(t, true);
      if (mode != MODE_ALL_STATES) target->addCount(1, true);
    } else {
      addNodeStateTime(target, state, t, 1);
    }
  }
  return t;
}

void LiveThreadManager::writeLiveThreadData(DataWriter& writer, CallStackTreePool* pool, std::int64_t sessionStartTime) {
  bool resetPending = _resetPending.load(std::memory_order_acquire);
  if (pool == nullptr || ended() || _excluded.load(std::memory_order_relaxed) || !relaxedRead(_recording)) {
    // A thread that is not running has no open period, and its tree can be written without a copy.
    // With a reset pending the values are out of date, so an empty tree is written.
    writeThreadData(writer, resetPending ? emptyCallTree() : _cpuRoot, sessionStartTime);
    return;
  }
  OpenFrameTimes before = openFrameTimes();
  CopyVisitor copier;
  copier.pool = pool;
  copier.markedSource = before.currentNode;
  // The old values must not show once a reset has been requested; the copy then keeps only the
  // shape of the tree.
  copier.valuesOff = resetPending;
  accept(_cpuRoot, copier);
  CallStackTree* copy = copier.markedCopy;
  // The second snapshot shows that the thread had no event while its tree was copied. Otherwise
  // the open time might already be in the copy and would count twice.
  if (relaxedRead(_recording) && copy != nullptr && openFrameTimes() == before &&
      addOpenTime(before, copy, copier.rootCopy, gThreadClock.now())) {
    // A first call that is still open can leave nodes without a count. They get 1, up to the first
    // ancestor that has one, so that the added time does not stand on a path that was never
    // called.
    for (CallStackTree* n = copy; n != nullptr && n->count == 0; n = n->parent) n->count = 1;
  }
  writeThreadData(writer, copier.rootCopy, sessionStartTime);
  // The copy was made for this write only and goes back to the pool it came from.
  copier.rootCopy->recycle(pool);
}

} // namespace mervolant

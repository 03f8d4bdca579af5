/*
 * Turns the enter and exit callbacks of instrumented Java methods into frames on the calling
 * thread's record. An entry resolves the record, replays the real Java stack into it when the
 * thread has not been captured yet or is back within the captured depth, and then enters the
 * method; exits are dropped until a stack has been captured. Calls with the calibration id measure
 * the cost of one call, which the other entries and exits hand on as overhead. While call tracing
 * is on, entries and exits also go to the session's trace list, told apart by the sign of their
 * time. Captures and traces share one frame buffer and so hold CLASS_LOCK and THREAD_LOCK
 * together.
 */
#include "cpu/InstrumentedCalls.h"

#include <cstring>

#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/LockMask.h"
#include "core/MethodDesc.h"
#include "core/SessionLock.h"
#include "core/StartupState.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/CpuRecording.h"
#include "cpu/LineNumbers.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/ProfiledMethod.h"
#include "cpu/ThreadLifecycle.h"
#include "core/RegistryRecords.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

std::atomic<std::int64_t> gCallOverhead{0};
std::atomic<bool> gClassesRetransformed{false};

namespace {

constexpr jint kCalibrationId = 1;
// GetStackTrace delivers the top frames first, so of a deeper stack the outermost frames are cut
// off and index count - 1 is then not the thread's root.
constexpr jint kCaptureFrames = 20000;

std::atomic<std::int64_t> gCalibrationStart{0};
std::atomic<JNIEnv*> gCalibrationEnv{nullptr};

// The capture buffer, used only under CLASS_LOCK and THREAD_LOCK. Never freed.
jvmtiFrameInfo* captureBuffer() {
  static auto* frames = new jvmtiFrameInfo[kCaptureFrames];
  return frames;
}

void startCalibration(JNIEnv* env) {
  // The env goes in first and the start time is published with release: an endCalibration that
  // reads the start (acquire) then also reads the env that belongs to it.
  gCalibrationEnv.store(env, std::memory_order_relaxed);
  gCalibrationStart.store(gThreadClock.now(), std::memory_order_release);
}

void endCalibration(JNIEnv* env) {
  std::int64_t start = gCalibrationStart.load(std::memory_order_acquire);
  // A start of 0 means that no measurement is open. An exit on another thread has a different env
  // and must not close this one, or the time between two unrelated calls would be taken as the
  // cost.
  if (start < 1 || gCalibrationEnv.load(std::memory_order_relaxed) != env) return;
  std::int64_t elapsed = gThreadClock.now() - start;
  std::int64_t overhead = gCallOverhead.load(std::memory_order_relaxed);
  // The first measurement, or one below the stored value, stores three times itself. From 0, an
  // elapsed time of 4 stores 12; a following 15 leaves 12 as it is, while a following 10 is below
  // 12 and stores 30.
  if (!(elapsed >= overhead && overhead != 0)) gCallOverhead.store(3 * elapsed, std::memory_order_relaxed);
  gCalibrationStart.store(0, std::memory_order_relaxed);
}

// Null for a thread without a record and for an excluded one; the callbacks then return without
// touching anything.
LiveThreadManager* profiledRecord(jlong record) {
  LiveThreadManager* r = resolveThreadRecord(record);
  return r != nullptr && !r->_excluded.load(std::memory_order_relaxed) ? r : nullptr;
}

// Two characters are enough to tell "<init>" from "<clinit>", whose second character is 'c'. An
// empty name fails on the first character, so the second is not read.
bool isConstructorName(const MethodDesc* m) { return m->_name != nullptr && m->_name[0] == '<' && m->_name[1] == 'i'; }

// The mask leaves out kExceptionalMethodMark (0x10), so marks of 0x11 still give state 1 and a
// method can carry both.
std::uint8_t instrumentationState(const MethodDesc* m) { return m->_instrumentationMarks & 0x0F; }

} // namespace

LiveThreadManager* resolveThreadRecord(jlong record) {
  if (record != 0) return reinterpret_cast<LiveThreadManager*>(static_cast<std::intptr_t>(record));
  return getCurrentThreadRecord();
}

namespace {

bool hasPrefix(const char* text, const char* prefix, std::size_t length) {
  return text != nullptr && std::strncmp(text, prefix, length) == 0;
}

// The frames of the current thread into the shared buffer (the caller holds
// CLASS_LOCK and THREAD_LOCK); -1 on error.
jint currentStackFrames(jvmtiFrameInfo* frames) {
  jvmtiEnv* ti = jvmti();
  jint count = 0;
  // A null thread means the calling thread. Index 0 is the top frame and count - 1 the outermost
  // one, the order that the walks below rely on.
  if (ti == nullptr || ti->GetStackTrace(nullptr, 0, kCaptureFrames, frames, &count) != JVMTI_ERROR_NONE) return -1;
  return count;
}

// A frame that a capture or trace leaves out: no method record, no class or
// an agent class.
MethodDesc* visibleFrameMethod(const jvmtiFrameInfo& frame, JNIEnv* env) {
  MethodDesc* m = getMethodDesc(frame.method, env, false);
  if (m == nullptr || m->_class == nullptr || m->_class->_agentClass) return nullptr;
  return m;
}

bool instrumentedWithCalls(const MethodDesc* m) { return instrumentationState(m) == kInstrumentedWithCalls; }

// Whether the method would be instrumented in the filtered manner now.
bool wouldBeInstrumentedFiltered(const MethodDesc* m) {
  const char* cls = m->_class->_name;
  if (cls == nullptr || m->_name == nullptr) return false;
  RegistryRecords records;
  const char* signature = m->_signature != nullptr ? m->_signature : "";
  return records.isProfiledMethod(cls, m->_name, static_cast<int>(std::strlen(m->_name)), signature,
                                  static_cast<int>(std::strlen(signature)), nullptr);
}

} // namespace

std::int32_t findStackFrameByName(JNIEnv* env, const jvmtiFrameInfo* frames, jint count, const char* prefix,
                                  std::size_t length) {
  for (jint i = 0; i < count; ++i) {
    const MethodDesc* m = getMethodDesc(frames[i].method, env, true);
    // The next index is the caller of the matched frame. When the match is the outermost frame the
    // answer is count, which, like -1, equals no index of the capture's walk, so that the walk
    // runs to the top.
    if (m != nullptr && hasPrefix(m->_name, prefix, length)) return i + 1;
  }
  return -1;
}

bool isMainThreadFrame(const MethodDesc* m, jint index, jint count, bool* mainFlag) {
  bool candidate = false;
  // The outermost frame decides how the rest is judged. For a stack that starts with
  // java.lang.Thread.run and then Worker.run, the first frame only sets the flag, and the second
  // one clears it and becomes the candidate. If the outermost frame is skipped by the caller, the
  // flag stays false and only net-I/O methods are accepted.
  if (index == count - 1) {
    const char* cls = m->_class->_name != nullptr ? m->_class->_name : "";
    *mainFlag = std::strcmp(cls, "java.lang.Thread") == 0 || std::strcmp(cls, "com.mervolant.agent.Agent$MainThread") == 0;
    candidate = !*mainFlag;
  } else if (*mainFlag && m->_name != nullptr && (std::strcmp(m->_name, "run") == 0 || std::strcmp(m->_name, "main") == 0)) {
    *mainFlag = false;
    candidate = true;
  } else {
    return m->_kind == METHOD_KIND_NET_IO;
  }
  // Net-I/O methods pass whatever their marks. A root candidate passes only when it has neither an
  // instrumentation state nor the exceptional mark.
  return m->_kind == METHOD_KIND_NET_IO || (candidate && (m->_instrumentationMarks & (0x0F | kExceptionalMethodMark)) == 0);
}

MethodDesc* captureCurrentStack(LiveThreadManager* r, std::int64_t overhead, JNIEnv* env, bool first,
                                bool interception, bool exceptional) {
  SessionLock hold(r->_session, static_cast<LockMask>(THREAD_LOCK | CLASS_LOCK), env);
  // Only the position in the tree is reset, not the tree: the walk below descends from the root
  // again and finds or adds the nodes on the way. The callers set _stackCaptured again after the
  // return, even when the stack could not be read.
  r->_currentNode = r->_cpuRoot;
  r->_depth = 0;
  r->_stackCaptured = false;
  r->_probeDepth = 0;
  const bool netIoFromStack = r->_netIoFromStack;
  // Net-I/O levels that came from an earlier look at the stack are ended here and counted anew as
  // the walk meets such frames; otherwise they would be counted twice.
  if (netIoFromStack) r->endNetIo();
  if (!r->hasStack()) return nullptr;
  jvmtiFrameInfo* frames = captureBuffer();
  const jint count = currentStackFrames(frames);
  if (count < 0) {
    MessageUtil::printMessage("error getting stack trace");
    return nullptr;
  }
  // The caller of the agent's callback frame ends the walk: the entry that
  // follows stands for it.
  std::int32_t stop = -1;
  if (interception) {
    stop = findStackFrameByName(env, frames, count, "__vyk_i_enter", 13);
  } else if (exceptional) {
    stop = findStackFrameByName(env, frames, count, "__vyk_enterExceptionalMethod", 28);
  }
  std::int32_t callLine = 0;
  bool mainFlag = false;
  const MethodDesc* previous = nullptr;
  // From the outermost frame to the top, since enterMethod hangs a frame below the current node
  // and so needs the caller entered first.
  for (jint i = count - 1; i >= 0; --i) {
    MethodDesc* m = visibleFrameMethod(frames[i], env);
    if (m == nullptr) continue;
    if (i == stop) return i == count - 1 ? m : nullptr;
    // The place where this frame stands now is the call site of the frame above it, so the line is
    // handed to the next frame entered and not to this one.
    const std::int32_t line = getLineNumber(frames[i].method, frames[i].location);
    if (netIoFromStack && m->_kind == METHOD_KIND_NET_IO) {
      r->setNetIo(true);
      r->_netIoFromStack = true;
    }
    bool lineCarried = true;
    if (instrumentedWithCalls(m)) {
      // A constructor is entered only when the visible frame before it in the walk is an
      // instrumentation method. Its line is carried on in both cases.
      if (!isConstructorName(m) || (previous != nullptr && previous->_kind == METHOD_KIND_INSTRUMENTATION)) {
        r->enterMethod(env, m, callLine, overhead, false, first, false, false, 0);
      }
      callLine = line;
    } else if ((m->_instrumentationMarks & kExceptionalMethodMark) != 0) {
      if (!isConstructorName(m)) r->enterMethod(env, m, 0, overhead, false, first, false, true, 0);
      callLine = isProfiledMethod(m) ? line : 0;
    } else if (previous != nullptr && instrumentedWithCalls(previous) && wouldBeInstrumentedFiltered(m)) {
      r->enterMethod(env, m, callLine, overhead, true, first, false, false, 0);
      callLine = 0;
    } else {
      lineCarried = false;
    }
    if (isMainThreadFrame(m, i, count, &mainFlag)) {
      r->enterMethod(env, m, 0, overhead, false, first, false, false, 0);
      // A root or net-I/O frame entered on its own: its callees' line is not
      // the one carried from below it.
      if (!lineCarried) callLine = 0;
    }
    previous = m;
  }
  return nullptr;
}

void traceCurrentStack(LiveThreadManager* r, std::int64_t time, JNIEnv* env, std::vector<CallTraceEntry>& list) {
  SessionLock hold(r->_session, static_cast<LockMask>(THREAD_LOCK | CLASS_LOCK), env);
  jvmtiFrameInfo* frames = captureBuffer();
  const jint count = currentStackFrames(frames);
  if (count < 0) {
    MessageUtil::printMessage("error getting stack trace");
    return;
  }
  // An entry without method opens the thread's section; the frames that follow carry the same
  // time.
  list.push_back(CallTraceEntry{r, nullptr, time});
  const bool traceFiltered = gTraceFilteredMethods.load(std::memory_order_relaxed);
  bool mainFlag = false;
  const MethodDesc* previous = nullptr;
  const MethodDesc* lastAppended = nullptr;
  for (jint i = count - 1; i >= 0; --i) {
    MethodDesc* m = visibleFrameMethod(frames[i], env);
    if (m == nullptr) continue;
    // A constructor is listed only below a visible frame that is instrumented with calls.
    const bool initializerAllowed = !isConstructorName(m) || (previous != nullptr && instrumentedWithCalls(previous));
    bool append = instrumentedWithCalls(m) && m->getFilterState(false, false, false, false) == 0;
    if (!append && traceFiltered && lastAppended != nullptr) {
      const std::uint8_t state = instrumentationState(lastAppended);
      const bool lastShown = lastAppended->getFilterState(false, false, false, false) == 0 ||
                             isCumulatedKind(lastAppended->_class);
      // With filtered methods traced, a frame also follows the last listed one if that one is
      // instrumented in either manner and shown, and the frame itself is neither ignored nor in
      // filter state 2.
      append = (state == kInstrumentedWithCalls || state == kInstrumentedFiltered) && lastShown && !m->_ignored &&
               m->_filterState != 2;
    }
    // The root rule applies only until a frame has been listed. Up to then each visible frame has
    // to pass through it unless it is appended anyway, because mainFlag is built up from the
    // bottom frame.
    if (!append && lastAppended == nullptr) append = isMainThreadFrame(m, i, count, &mainFlag);
    if (append && initializerAllowed) {
      list.push_back(CallTraceEntry{r, m, time});
      lastAppended = m;
    }
    previous = m;
  }
}

namespace {

// The call tracer's list when it may take another entry (the caller holds
// THREAD_LOCK), else null.
std::vector<CallTraceEntry>* openCallTraceList(const LiveThreadManager* r) {
  CpuProfilingSession* cpu = r->_session != nullptr ? r->_session->_cpuSession : nullptr;
  std::vector<CallTraceEntry>* list = cpu != nullptr ? cpu->_callTraces : nullptr;
  // The flag is read again here under THREAD_LOCK, since the callers on the entry path looked at
  // it before they had the lock.
  if (list == nullptr || !gCallTracing.load(std::memory_order_relaxed)) return nullptr;
  const auto limit = gCallTraceLimit.load(std::memory_order_relaxed);
  // The limit is tested before an entry or a whole stack section is added. With a limit of 100 and
  // 99 entries, a first entry that brings 30 stack frames still goes in completely.
  return static_cast<std::int64_t>(list->size()) < static_cast<std::int64_t>(limit) ? list : nullptr;
}

bool tracedMethod(const MethodDesc* m) {
  return gTraceFilteredMethods.load(std::memory_order_relaxed) || isProfiledMethod(m);
}

__attribute__((noinline)) void recordCallTraceEntry(JNIEnv* env, LiveThreadManager* r, MethodDesc* method,
                                                    std::int64_t time, bool filtered) {
  if (!tracedMethod(method)) return;
  SessionLock hold(r->_session, THREAD_LOCK, env);
  std::vector<CallTraceEntry>* list = openCallTraceList(r);
  if (list == nullptr) return;
  if (!r->_traceStarted) {
    traceCurrentStack(r, time, env, *list);
    r->_traceStarted = true;
    // The traced stack holds the method already.
    if (!filtered) return;
  }
  list->push_back(CallTraceEntry{r, method, time});
}

} // namespace

void recordCallTraceExit(JNIEnv* env, LiveThreadManager* r, const CallStackTree* node, std::int64_t time) {
  // An exit is told from an entry by its sign, which a time of 0 could not carry. A node without
  // method is the root and has no entry to match.
  if (!gCallTracing.load(std::memory_order_relaxed) || node->method == nullptr || time == 0) return;
  if (!tracedMethod(node->method)) return;
  SessionLock hold(r->_session, THREAD_LOCK, env);
  std::vector<CallTraceEntry>* list = openCallTraceList(r);
  // An entry at 500 that is left at 800 gives the times 500 and -800. Before the thread's section
  // is open there is no entry to pair with, so the exit is left out.
  if (list != nullptr && r->_traceStarted) list->push_back(CallTraceEntry{r, node->method, -time});
}

namespace {

// The thread's first instrumented call, or the first below a depth captured
// after a retransformation: its Java stack is entered. True when the
// captured stack holds the entered method already.
__attribute__((noinline)) bool captureBeforeEntry(JNIEnv* env, LiveThreadManager* r, std::int64_t overhead,
                                                  bool filtered, bool entryAfterCapture, bool exceptional) {
  // Read before the capture, which clears _stackCaptured.
  const bool firstCapture = !r->_stackCaptured;
  captureCurrentStack(r, overhead, env, firstCapture, false, exceptional);
  r->_stackCaptured = true;
  const bool retransformed = gClassesRetransformed.load(std::memory_order_relaxed);
  if (!exceptional && !filtered && !entryAfterCapture) {
    // The entered method is itself the top of the captured stack, so the captured part ends one
    // below it. At depth 5 the captured depth is 4: once the method has left, the depth is 4 again
    // and the next entry captures anew.
    if (retransformed) r->_capturedDepth = r->_depth - 1;
    if (!firstCapture) {
      // A repeated capture enters its frames without accounting, so this call's count and the new
      // event time have to be set here. On the first capture enterMethod did both.
      r->_currentNode->addCount(1, false);
      r->_lastEventTime = gThreadClock.now();
    }
    return true;
  }
  if (retransformed) r->_capturedDepth = r->_depth;
  return false;
}

// The second test matters after a retransformation: with a captured depth of 4, an entry at depth
// 4 or less takes a new capture, and one at depth 5 trusts the frames that were entered by
// callbacks.
bool needsCapture(const LiveThreadManager* r) { return !r->_stackCaptured || r->_depth <= r->_capturedDepth; }

} // namespace

void enterInstrumentedMethod(JNIEnv* env, jint id, jint line, bool filtered, bool entryAfterCapture, jlong record,
                             bool exceptional, jint lineHint) {
  if (id == kCalibrationId) {
    startCalibration(env);
    return;
  }
  LiveThreadManager* r = profiledRecord(record);
  if (r == nullptr) return;
  const std::int64_t overhead = gCallOverhead.load(std::memory_order_relaxed);
  if (__builtin_expect(needsCapture(r), 0) &&
      captureBeforeEntry(env, r, overhead, filtered, entryAfterCapture, exceptional)) {
    return;
  }
  // Resolved after the capture, which registers the methods of the frames:
  // an id without record (never handed out) enters nothing.
  MethodDesc* method = r->getMethodDescById(static_cast<std::uint32_t>(id));
  if (method == nullptr) return;
  const std::int64_t t = r->enterMethod(env, method, line, overhead, filtered, true, false, exceptional, lineHint);
  // enterMethod answers -1 for a frame without node and 0 when no time was taken; neither is
  // traced.
  if (__builtin_expect(gCallTracing.load(std::memory_order_relaxed), 0) && t >= 1) {
    recordCallTraceEntry(env, r, method, t, filtered);
  }
}

void exitInstrumentedMethod(JNIEnv* env, jint id, bool strict, jlong record) {
  if (id == kCalibrationId) {
    endCalibration(env);
    return;
  }
  LiveThreadManager* r = profiledRecord(record);
  if (r == nullptr || !r->_stackCaptured) return;
  // For an id without method record the null goes through, and exitMethod then leaves the top
  // frame.
  r->exitMethod(env, r->getMethodDescById(static_cast<std::uint32_t>(id)),
                gCallOverhead.load(std::memory_order_relaxed), strict);
}

void handleExceptionHandlerMethod(JNIEnv* env, jint id, jlong record) {
  LiveThreadManager* r = profiledRecord(record);
  if (r == nullptr || !r->_stackCaptured) return;
  // The method whose handler runs stays open. The frames above it were left by the exception
  // without exits of their own and are closed here.
  r->exitMethodExceptionally(env, r->getMethodDescById(static_cast<std::uint32_t>(id)),
                             gCallOverhead.load(std::memory_order_relaxed));
}

void enterInterceptionMethod(JNIEnv* env, jlong methodAddress, jint line, jlong record) {
  auto* method = reinterpret_cast<MethodDesc*>(static_cast<std::intptr_t>(methodAddress));
  if (gThreadRecordSettings.cpuMode != 1 || method == nullptr) return;
  LiveThreadManager* r = profiledRecord(record);
  if (r == nullptr) return;
  const std::int64_t overhead = gCallOverhead.load(std::memory_order_relaxed);
  MethodDesc* outermost = nullptr;
  if (needsCapture(r)) {
    outermost = captureCurrentStack(r, overhead, env, !r->_stackCaptured, true, false);
    r->_stackCaptured = true;
    // Taken before the interception is entered: neither its frame nor the intercepted one is part
    // of the capture, so the whole depth counts as captured.
    if (gClassesRetransformed.load(std::memory_order_relaxed)) r->_capturedDepth = r->_depth;
  }
  r->enterMethod(env, method, line, overhead, false, true, true, false, 0);
  r->_probeDepth += 1;
  // An intercepted outermost method gets its node below the interception.
  if (outermost != nullptr && !isProfiledMethod(outermost)) {
    r->enterMethod(env, outermost, 0, overhead, true, true, false, false, 0);
  }
}

void exitInterceptionMethod(JNIEnv* env, jlong methodAddress, jlong record) {
  auto* method = reinterpret_cast<MethodDesc*>(static_cast<std::intptr_t>(methodAddress));
  if (method == nullptr) return;
  LiveThreadManager* r = profiledRecord(record);
  // A new capture sets the count back to 0. The exit of an interception that was entered before it
  // finds nothing to leave and must not pop a frame of the rebuilt stack.
  if (r == nullptr || r->_probeDepth <= 0) return;
  r->_probeDepth -= 1;
  // Not strict, so frames still open above the interception, such as an outermost method entered
  // below it, are left first.
  r->exitMethod(env, method, gCallOverhead.load(std::memory_order_relaxed), false);
}

void countNetIoFrames(LiveThreadManager* r, jthread thread, JNIEnv* env) {
  constexpr jint kFrames = 2000;
  jvmtiEnv* ti = jvmti();
  // On the heap: the caller may be deep in a small thread stack.
  std::vector<jvmtiFrameInfo> frames(static_cast<std::size_t>(kFrames));
  jint count = 0;
  if (ti == nullptr || ti->GetStackTrace(thread, 0, kFrames, frames.data(), &count) != JVMTI_ERROR_NONE) return;
  for (jint i = 0; i < count; ++i) {
    MethodDesc* m = getMethodDesc(frames[static_cast<std::size_t>(i)].method, env, true);
    if (m != nullptr && m->_kind == METHOD_KIND_NET_IO) {
      r->setNetIo(true);
      r->_netIoFromStack = true;
    }
  }
}

void handleNetIoMethod(JNIEnv* env, bool enter, jlong record) {
  LiveThreadManager* r = profiledRecord(record);
  if (r == nullptr) return;
  // Levels known only from the stack have no exits to rely on. They are dropped and the real stack
  // is counted again instead of adding one level to a count that may be out of date.
  if (enter && r->_netIoFromStack) {
    r->endNetIo();
    {
      SessionLock hold(r->_session, THREAD_LOCK, env);
      countNetIoFrames(r, nullptr, env);
    }
    // A single level is from now on an ordinary one, which the next net-I/O exit ends; with more
    // levels the count goes on being taken from the stack.
    if (r->_netIoDepth == 1) r->_netIoFromStack = false;
    return;
  }
  r->setNetIo(enter);
}

} // namespace mervolant

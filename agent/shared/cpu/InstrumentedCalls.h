#pragma once

// The paths of instrumented calls: the InstrumentationCallee natives resolve
// the calling thread's record, translate the method id, capture the
// thread's real stack on first use and enter or leave the frame.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <jni.h>
#include <jvmti.h>

#include "cpu/CallTraceEntry.h"

namespace mervolant {

class CallStackTree;
class LiveThreadManager;
class MethodDesc;

// Instrumentation state of a method (low four bits of its marks).
constexpr std::uint8_t kInstrumentedWithCalls = 1;
constexpr std::uint8_t kInstrumentedFiltered = 2;
constexpr std::uint8_t kExceptionalMethodMark = 0x10;

// The calibrated cost of one instrumented call (microseconds, 0 until
// calibrated by the calls of method id 1).
extern std::atomic<std::int64_t> gCallOverhead;
// Whether classes were retransformed since the start (set by the
// instrumentation).
extern std::atomic<bool> gClassesRetransformed;

// The record that a native's long argument names: the address of the
// calling thread's record, or 0 for the calling thread's own.
LiveThreadManager* resolveThreadRecord(jlong record);

void enterInstrumentedMethod(JNIEnv* env, jint id, jint line, bool filtered, bool entryAfterCapture, jlong record,
                             bool exceptional, jint lineHint);
void exitInstrumentedMethod(JNIEnv* env, jint id, bool strict, jlong record);
void handleExceptionHandlerMethod(JNIEnv* env, jint id, jlong record);
void handleNetIoMethod(JNIEnv* env, bool enter, jlong record);
// One net-I/O level of the record for each net-I/O method among the top 2000
// frames of `thread` (null: the calling thread), which then counts as net
// I/O seen on its stack. The caller holds THREAD_LOCK.
void countNetIoFrames(LiveThreadManager* record, jthread thread, JNIEnv* env);

// The frame of an interception method (a probe's wrapper; `method` is the
// address of its method record), in dynamic-instrumentation mode only.
void enterInterceptionMethod(JNIEnv* env, jlong method, jint line, jlong record);
void exitInterceptionMethod(JNIEnv* env, jlong method, jlong record);

// Enters the frames of the thread's Java stack that were open before it met
// instrumented code (or that were retransformed meanwhile), under CLASS_LOCK
// and THREAD_LOCK. With `interception` or `exceptional` the walk ends at the
// caller of the agent's callback frame, whose method is the answer when it
// is the thread's outermost frame; null otherwise.
MethodDesc* captureCurrentStack(LiveThreadManager* record, std::int64_t overhead, JNIEnv* env, bool first,
                                bool interception, bool exceptional);
// Opens the thread's section of the call tracer's list with its open frames
// (the caller holds THREAD_LOCK; CLASS_LOCK is added).
void traceCurrentStack(LiveThreadManager* record, std::int64_t time, JNIEnv* env, std::vector<CallTraceEntry>& list);
// The call tracer's exit entry of a left node (time: the exit's event time).
void recordCallTraceExit(JNIEnv* env, LiveThreadManager* record, const CallStackTree* node, std::int64_t time);

// 1 + the index (from the top) of the first frame whose method name begins
// with the first `length` characters of `prefix`, -1 when there is none.
std::int32_t findStackFrameByName(JNIEnv* env, const jvmtiFrameInfo* frames, jint count, const char* prefix,
                                  std::size_t length);
// Whether a frame that is not instrumented is entered by a capture: a net-I/O
// method, or the thread's root frame (the outermost frame, or the first "run"
// or "main" above Thread or the agent's main-thread wrapper) when it is not
// instrumented at all. `mainFlag` carries the walk's state from the bottom
// frame (index count - 1) up.
bool isMainThreadFrame(const MethodDesc* method, jint index, jint count, bool* mainFlag);

} // namespace mervolant

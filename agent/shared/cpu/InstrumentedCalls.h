#pragma once

// The paths of instrumented calls: the InstrumentationCallee natives resolve
// the calling thread's record, translate the method id, capture the
// thread's real stack on first use and enter or leave the frame.

#include <atomic>
#include <cstdint>

#include <jni.h>

namespace mervolant {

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

// The frame of an interception method (a probe's wrapper; `method` is the
// address of its method record), in dynamic-instrumentation mode only.
void enterInterceptionMethod(JNIEnv* env, jlong method, jint line, jlong record);
void exitInterceptionMethod(JNIEnv* env, jlong method, jlong record);

// Enters the frames of the thread's Java stack that were open before it met
// instrumented code; answers the outermost method when the stop frame is the
// thread's outermost frame.
MethodDesc* captureCurrentStack(LiveThreadManager* record, std::int64_t overhead, JNIEnv* env, bool first,
                                bool interception, bool exceptional);

} // namespace mervolant

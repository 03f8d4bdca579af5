#pragma once

// The exception probe: from the JVMTI Exception event it selects exceptions
// and hands them to the Java half's ExceptionCallee on the throwing thread.
// The Java half switches it (and the event) with ExceptionCallee.setRecording
// and chooses with ExceptionCallee.updateConfig whether every exception
// counts.

#include <atomic>

#include <jni.h>
#include <jvmti.h>

namespace mervolant {

extern std::atomic<bool> gExceptionRecording;
extern std::atomic<bool> gRecordAllExceptions;

// The filter state of a method that has no record.
constexpr int kNoMethodRecord = -1;

// The decision over the filter states (0 profiled, other values filtered,
// kNoMethodRecord without a record) of the throwing and the catching method:
// an exception counts when it is thrown outside profiled code and caught in
// profiled code, where no record is known, or not at all.
bool shouldRecordException(bool recordAll, int throwState, bool caught, int catchState);

void setExceptionRecording(bool on);
void JNICALL onException(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jmethodID method, jlocation location,
                         jobject exception, jmethodID catchMethod, jlocation catchLocation);

} // namespace mervolant

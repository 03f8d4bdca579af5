// The natives of com.mervolant.agent.InstrumentationCallee, which
// instrumented application code calls. Entries and exits in a process whose
// agent never started end the process: the Java half is talking to another
// copy of the library.

#include "mervolant/NativeSupport.h"
#include "mervolant/Natives.h"
#include "runtime/FatalAssert.h"

using namespace mervolant;

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_enterMethod(JNIEnv*, jclass, jint, jint,
                                                                                  jboolean, jlong, jboolean) {
  requireAgentForInstrumentation();
  // Completed by the instrumented call paths: enterInstrumentedMethod (not filtered, line hint 0).
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_enterMethodLn(JNIEnv*, jclass, jint, jint,
                                                                                    jboolean, jlong, jboolean,
                                                                                    jshort) {
  requireAgentForInstrumentation();
  // Completed by the instrumented call paths: enterInstrumentedMethod (not filtered, with the line hint).
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_enterFilteredMethod(JNIEnv*, jclass,
                                                                                          jint methodId, jshort,
                                                                                          jlong) {
  requireAgentForInstrumentation();
  MV_ASSERT(methodId != 0);
  // Completed by the instrumented call paths: enterInstrumentedMethod (filtered).
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_exitMethod(JNIEnv*, jclass, jint, jlong) {
  requireAgentForInstrumentation();
  // Completed by the instrumented call paths: exitInstrumentedMethod (not strict).
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_exitFilteredMethod(JNIEnv*, jclass, jint,
                                                                                         jlong) {
  requireAgentForInstrumentation();
  // Completed by the instrumented call paths: exitInstrumentedMethod (strict).
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_exceptionHandlerMethod(JNIEnv*, jclass, jint,
                                                                                             jlong) {
  requireAgentForInstrumentation();
  // Completed by the instrumented call paths: handleExceptionHandlerMethod.
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_netIOMethod(JNIEnv*, jclass, jint, jlong) {
  if (!agentInitialized()) {
    return;
  }
  // Completed by the instrumented call paths: handleNetIoMethod.
}

} // extern "C"

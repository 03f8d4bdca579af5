// The natives of com.mervolant.agent.InstrumentationCallee, which
// instrumented application code calls. Entries and exits in a process whose
// agent never started end the process: the Java half is talking to another
// copy of the library.

#include <cstdint>

#include "cpu/InstrumentedCalls.h"
#include "mervolant/NativeSupport.h"
#include "mervolant/Natives.h"
#include "runtime/FatalAssert.h"

using namespace mervolant;

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_enterMethod(JNIEnv* env, jclass, jint methodId,
                                                                                  jint line, jboolean afterCapture,
                                                                                  jlong record, jboolean exceptional) {
  requireAgentForInstrumentation();
  enterInstrumentedMethod(env, methodId, line, false, afterCapture != JNI_FALSE, record, exceptional != JNI_FALSE, 0);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_enterMethodLn(JNIEnv* env, jclass,
                                                                                    jint methodId, jint line,
                                                                                    jboolean afterCapture, jlong record,
                                                                                    jboolean exceptional,
                                                                                    jshort lineHint) {
  requireAgentForInstrumentation();
  enterInstrumentedMethod(env, methodId, line, false, afterCapture != JNI_FALSE, record, exceptional != JNI_FALSE,
                          static_cast<std::uint16_t>(lineHint));
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_enterFilteredMethod(JNIEnv* env, jclass,
                                                                                          jint methodId, jshort line,
                                                                                          jlong record) {
  requireAgentForInstrumentation();
  MV_ASSERT(methodId != 0);
  enterInstrumentedMethod(env, methodId, static_cast<std::uint16_t>(line), true, false, record, false, 0);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_exitMethod(JNIEnv* env, jclass, jint methodId,
                                                                                 jlong record) {
  requireAgentForInstrumentation();
  exitInstrumentedMethod(env, methodId, false, record);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_exitFilteredMethod(JNIEnv* env, jclass,
                                                                                         jint methodId, jlong record) {
  requireAgentForInstrumentation();
  exitInstrumentedMethod(env, methodId, true, record);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_exceptionHandlerMethod(JNIEnv* env, jclass,
                                                                                             jint methodId,
                                                                                             jlong record) {
  requireAgentForInstrumentation();
  handleExceptionHandlerMethod(env, methodId, record);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_netIOMethod(JNIEnv* env, jclass, jint enter,
                                                                                  jlong record) {
  if (!agentInitialized()) {
    return;
  }
  handleNetIoMethod(env, enter != 0, record);
}

} // extern "C"

// The natives of com.mervolant.agent.probe.ProbeHandler, which probe code
// calls. Without a started agent they answer nothing (a null call site, seven
// zeros of payload information).

#include <cstdint>
#include <cstring>

#include "cpu/InstrumentedCalls.h"
#include "cpu/ProbeCallSites.h"
#include "instrument/InterceptionMethodIds.h"

#include "mervolant/NativeSupport.h"
#include "mervolant/Natives.h"

using namespace mervolant;

namespace {
constexpr jsize kPayloadInfoLength = 7;
} // namespace

extern "C" {

JNIEXPORT jobject JNICALL Java_com_mervolant_agent_probe_ProbeHandler_getCallSite0(JNIEnv* env, jclass,
                                                                                   jlong record, jboolean force) {
  return agentInitialized() ? getProbeCallSite(env, record, force != JNI_FALSE) : nullptr;
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_probe_ProbeHandler_fillPayloadInfo0(JNIEnv* env, jclass,
                                                                                    jlongArray info, jint code,
                                                                                    jboolean withCallSite,
                                                                                    jlong record, jint stackLength,
                                                                                    jlongArray stack) {
  // Without the agent the seven values are zeros.
  if (info == nullptr) {
    return;
  }
  PayloadInfo values;
  if (agentInitialized()) {
    fillPayloadInfo(env, record, values, code, withCallSite != JNI_FALSE, stackLength, stack);
  }
  jsize length = env->GetArrayLength(info);
  env->SetLongArrayRegion(info, 0, length < kPayloadInfoLength ? length : kPayloadInfoLength,
                          reinterpret_cast<const jlong*>(values.values));
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_probe_ProbeHandler_enterInterceptionMethod0(JNIEnv* env, jclass,
                                                                                            jlong method, jshort line,
                                                                                            jlong record) {
  if (agentInitialized()) {
    enterInterceptionMethod(env, method, static_cast<std::uint16_t>(line), record);
  }
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_probe_ProbeHandler_exitInterceptionMethod0(JNIEnv* env, jclass,
                                                                                           jlong method, jlong record) {
  if (agentInitialized()) {
    exitInterceptionMethod(env, method, record);
  }
}

JNIEXPORT jint JNICALL Java_com_mervolant_agent_probe_ProbeHandler_getSnapshotId0(JNIEnv* env, jclass,
                                                                                  jbyteArray buffer, jlong id) {
  // The id's bytes in host order at the start of the buffer. A buffer that
  // cannot hold them is left alone and the answer is 0 bytes stored.
  constexpr jsize kIdSize = static_cast<jsize>(sizeof id);
  if (buffer == nullptr || env->GetArrayLength(buffer) < kIdSize) {
    return 0;
  }
  jbyte bytes[kIdSize];
  std::memcpy(bytes, &id, sizeof bytes);
  env->SetByteArrayRegion(buffer, 0, kIdSize, bytes);
  return kIdSize;
}

JNIEXPORT jint JNICALL Java_com_mervolant_agent_probe_ProbeHandler_addComplexityInterception(JNIEnv* env, jclass,
                                                                                             jstring className,
                                                                                             jstring methodName,
                                                                                             jstring signature) {
  return addComplexityInterception(env, className, methodName, signature);
}

JNIEXPORT jlong JNICALL Java_com_mervolant_agent_probe_ProbeHandler_createInterceptionMethodId(JNIEnv* env, jclass,
                                                                                               jstring name, jint kind,
                                                                                               jint subKind) {
  return createInterceptionMethod(env, name, kind, subKind);
}

} // extern "C"

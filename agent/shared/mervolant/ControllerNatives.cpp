// The natives of com.mervolant.agent.ControllerImpl: the Java API's recording
// switches. Without a started agent each prints the not-initialised notice
// once per process and does nothing.

#include "comm/LiveRequests.h"
#include "comm/SnapshotFile.h"
#include "core/LiveProfilingSession.h"
#include "wiring/LiveSamplerSession.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/CpuRecording.h"
#include "cpu/ThreadDumps.h"
#include "heap/Heapdump.h"
#include "heap/LiveHeapProfilingSession.h"
#include "runtime/WideString.h"
#include "wiring/StartupConfig.h"
#include "cpu/MonitorEvents.h"
#include "mervolant/NativeSupport.h"
#include "mervolant/Natives.h"

using namespace mervolant;

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_startCPURecording0(JNIEnv* env, jclass,
                                                                                jboolean reset) {
  if (!checkInitialized() || gSession->_cpuSession == nullptr) {
    return;
  }
  setCpuRecording(gSession->_cpuSession, true, reset != JNI_FALSE, env);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_stopCPURecording0(JNIEnv* env, jclass) {
  if (!checkInitialized() || gSession->_cpuSession == nullptr) {
    return;
  }
  setCpuRecording(gSession->_cpuSession, false, true, env);
}

// The path arrives as UTF-16 code units; the int carries no option yet.
JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_ControllerImpl_saveSnapshot0(JNIEnv* env, jclass,
                                                                                 jbyteArray path, jint) {
  if (!checkInitialized()) {
    return JNI_FALSE;
  }
  if (path == nullptr) {
    return JNI_FALSE;
  }
  std::u16string units = utf16UnitsOfByteArray(env, path);
  if (units.empty()) {
    return JNI_FALSE;
  }
  std::string file = utf16ToUtf8(units.data(), units.size());
  return saveSnapshotToFile(gSession, file.c_str(), env, nullptr) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_triggerThreadDump0(JNIEnv* env, jclass) {
  if (!checkInitialized()) {
    return;
  }
  triggerThreadDump(gSession->_cpuSession, env);
}

JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_ControllerImpl_triggerHeapDump0(
    JNIEnv* env, jclass, jboolean o1, jboolean o2, jboolean o3, jboolean o4, jboolean o5, jboolean o6,
    jboolean primitiveData, jboolean o8) {
  if (!checkInitialized()) {
    return JNI_FALSE;
  }
  if (gSession->_heapdump == nullptr) {
    return JNI_TRUE;
  }
  HeapDumpOptions options;
  options.o1 = o1 != JNI_FALSE;
  options.o2 = o2 != JNI_FALSE;
  options.o3 = o3 != JNI_FALSE;
  options.o4 = o4 != JNI_FALSE;
  options.o5 = o5 != JNI_FALSE;
  options.o6 = o6 != JNI_FALSE;
  options.primitiveData = primitiveData != JNI_FALSE;
  options.o8 = o8 != JNI_FALSE;
  return gSession->_heapdump->dumpHeap(options, env) ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_markHeap0(JNIEnv* env, jclass) {
  if (!checkInitialized()) {
    return;
  }
  markHeap(env);
}

// Answers whether the tracer runs (it is refused outside dynamic instrumentation).
JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_ControllerImpl_startCallTracer0(JNIEnv* env, jclass, jint limit,
                                                                                    jboolean traceFiltered,
                                                                                    jboolean clear) {
  if (!checkInitialized() || gSession->_cpuSession == nullptr) {
    return JNI_FALSE;
  }
  setCallTracing(gSession->_cpuSession, true, traceFiltered != JNI_FALSE, clear != JNI_FALSE, limit, false, env);
  return gCallTracing.load() ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_stopCallTracer0(JNIEnv* env, jclass) {
  if (!checkInitialized() || gSession->_cpuSession == nullptr) {
    return;
  }
  setCallTracing(gSession->_cpuSession, false, gTraceFilteredMethods.load(), false, gCallTraceLimit.load(), false,
                 env);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_startMethodStatsRecording0(JNIEnv* env, jclass) {
  if (!checkInitialized() || gSession->_cpuSession == nullptr) {
    return;
  }
  setMethodStatsRecording(gSession->_cpuSession, true, false, env);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_stopMethodStatsRecording0(JNIEnv* env, jclass) {
  if (!checkInitialized() || gSession->_cpuSession == nullptr) {
    return;
  }
  setMethodStatsRecording(gSession->_cpuSession, false, false, env);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_startAllocRecording0(JNIEnv* env, jclass,
                                                                                     jboolean reset) {
  if (!checkInitialized()) {
    return;
  }
  setAllocationRecording(gLiveHeapSession.load(), true, reset != JNI_FALSE, env);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_stopAllocRecording0(JNIEnv* env, jclass) {
  if (!checkInitialized()) {
    return;
  }
  setAllocationRecording(gLiveHeapSession.load(), false, false, env);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_startThreadProfiling0(JNIEnv* env, jclass) {
  if (!checkInitialized()) {
    return;
  }
  setThreadProfiling(true, env);
}

// Thread profiling off; the monitor events stay on while monitor recording is on.
JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_stopThreadProfiling0(JNIEnv* env, jclass) {
  if (!checkInitialized()) {
    return;
  }
  setThreadProfiling(false, env);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_startMonitorRecording0(JNIEnv* env, jclass,
                                                                                      jint blockedThreshold,
                                                                                      jint waitingThreshold) {
  if (!checkInitialized()) {
    return;
  }
  setMonitorRecording(true, env);
  if (blockedThreshold >= 0) setMonitorThresholds(blockedThreshold, waitingThreshold);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_stopMonitorRecording0(JNIEnv* env, jclass) {
  if (!checkInitialized()) {
    return;
  }
  setMonitorRecording(false, env);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_startVMTelemetryRecording0(JNIEnv* env, jclass) {
  if (!checkInitialized()) {
    return;
  }
  gVmTelemetryRecording.store(true);
  resetSamplerData(env);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_stopVMTelemetryRecording0(JNIEnv*, jclass) {
  if (!checkInitialized()) {
    return;
  }
  gVmTelemetryRecording.store(false);
}

} // extern "C"

#pragma once

// The natives that the agent library exports to its Java half, bound by the
// JVM by name. One source file per Java class defines them.

#include <jni.h>

extern "C" {

// com.mervolant.agent.Agent
JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_updateVmStartTime0(JNIEnv* env, jclass clazz);
JNIEXPORT jlong JNICALL Java_com_mervolant_agent_Agent_getCounter(JNIEnv* env, jclass clazz);
JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_Agent_isOffline(JNIEnv* env, jclass clazz);
JNIEXPORT jint JNICALL Java_com_mervolant_agent_Agent_getPort(JNIEnv* env, jclass clazz);
JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_setThreadName(JNIEnv* env, jclass clazz, jobject thread,
                                                                    jstring name);
JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_Agent_hasStartupConfig(JNIEnv* env, jclass clazz);
JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_retransform(JNIEnv* env, jclass clazz, jclass target);
JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_retransformClasses(JNIEnv* env, jclass clazz,
                                                                         jobjectArray classNames);
JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_addBookmark(JNIEnv* env, jclass clazz, jstring text);
JNIEXPORT jstring JNICALL Java_com_mervolant_agent_Agent_getAgentPath0(JNIEnv* env, jclass clazz);
JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_setHasShutdownActions(JNIEnv* env, jclass clazz,
                                                                            jboolean has);
JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_setCurrentScriptFileName(JNIEnv* env, jclass clazz,
                                                                               jbyteArray name);
JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_runnableSleep(JNIEnv* env, jclass clazz, jint millis);
JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_Agent_isJvmti11(JNIEnv* env, jclass clazz);
JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_setOverrideThreadStatus0(JNIEnv* env, jclass clazz,
                                                                               jint status);
JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_resetOverrideThreadStatus0(JNIEnv* env, jclass clazz);
JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_registerComponentType(JNIEnv* env, jclass clazz,
                                                                            jclass target, jstring className,
                                                                            jint kind);
JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_registerDisplayName(JNIEnv* env, jclass clazz, jclass target,
                                                                          jstring className, jstring displayName,
                                                                          jint kind);
JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_setClassProbeRecording(JNIEnv* env, jclass clazz,
                                                                             jboolean on);
JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_registerThreadStart(JNIEnv* env, jclass clazz,
                                                                          jobject thread);
JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_setStoreThreadManagers(JNIEnv* env, jclass clazz,
                                                                             jboolean store);
JNIEXPORT jobjectArray JNICALL Java_com_mervolant_agent_Agent_getJavaThreadManagers0(JNIEnv* env, jclass clazz);
JNIEXPORT jlong JNICALL Java_com_mervolant_agent_Agent_getTag(JNIEnv* env, jclass clazz, jobject object);
JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_Agent_hasHeapDump(JNIEnv* env, jclass clazz);
JNIEXPORT void JNICALL Java_com_mervolant_agent_Agent_runOfflineComm0(JNIEnv* env, jobject self, jobject context,
                                                                      jint port);

// com.mervolant.agent.AgentEnvironment
JNIEXPORT jint JNICALL Java_com_mervolant_agent_AgentEnvironment_getPid0(JNIEnv* env, jclass clazz);

// com.mervolant.agent.ControllerImpl
JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_startCPURecording0(JNIEnv* env, jclass clazz,
                                                                                  jboolean reset);
JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_stopCPURecording0(JNIEnv* env, jclass clazz);
JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_ControllerImpl_saveSnapshot0(JNIEnv* env, jclass clazz,
                                                                                 jbyteArray path, jint flags);
JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_triggerThreadDump0(JNIEnv* env, jclass clazz);
JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_ControllerImpl_triggerHeapDump0(
    JNIEnv* env, jclass clazz, jboolean o1, jboolean o2, jboolean o3, jboolean o4, jboolean o5, jboolean o6,
    jboolean primitiveData, jboolean o8);
JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_markHeap0(JNIEnv* env, jclass clazz);
JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_ControllerImpl_startCallTracer0(JNIEnv* env, jclass clazz,
                                                                                    jint maximum,
                                                                                    jboolean traceFiltered,
                                                                                    jboolean clear);
JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_stopCallTracer0(JNIEnv* env, jclass clazz);
JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_startMethodStatsRecording0(JNIEnv* env,
                                                                                          jclass clazz);
JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_stopMethodStatsRecording0(JNIEnv* env,
                                                                                         jclass clazz);
JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_startAllocRecording0(JNIEnv* env, jclass clazz,
                                                                                    jboolean reset);
JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_stopAllocRecording0(JNIEnv* env, jclass clazz);
JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_startThreadProfiling0(JNIEnv* env, jclass clazz);
JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_stopThreadProfiling0(JNIEnv* env, jclass clazz);
JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_startMonitorRecording0(JNIEnv* env, jclass clazz,
                                                                                      jint blockedThreshold,
                                                                                      jint waitingThreshold);
JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_stopMonitorRecording0(JNIEnv* env, jclass clazz);
JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_startVMTelemetryRecording0(JNIEnv* env,
                                                                                          jclass clazz);
JNIEXPORT void JNICALL Java_com_mervolant_agent_ControllerImpl_stopVMTelemetryRecording0(JNIEnv* env,
                                                                                         jclass clazz);

// com.mervolant.agent.InstrumentationCallee
JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_enterMethod(JNIEnv* env, jclass clazz,
                                                                                  jint methodId, jint line,
                                                                                  jboolean entryAfterCapture,
                                                                                  jlong record,
                                                                                  jboolean exceptional);
JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_enterMethodLn(
    JNIEnv* env, jclass clazz, jint methodId, jint line, jboolean entryAfterCapture, jlong record,
    jboolean exceptional, jshort lineHint);
JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_enterFilteredMethod(JNIEnv* env,
                                                                                          jclass clazz,
                                                                                          jint methodId,
                                                                                          jshort line,
                                                                                          jlong record);
JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_exitMethod(JNIEnv* env, jclass clazz,
                                                                                 jint methodId, jlong record);
JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_exitFilteredMethod(JNIEnv* env,
                                                                                         jclass clazz,
                                                                                         jint methodId,
                                                                                         jlong record);
JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_exceptionHandlerMethod(JNIEnv* env,
                                                                                             jclass clazz,
                                                                                             jint methodId,
                                                                                             jlong record);
JNIEXPORT void JNICALL Java_com_mervolant_agent_InstrumentationCallee_netIOMethod(JNIEnv* env, jclass clazz,
                                                                                  jint enter, jlong record);

// com.mervolant.agent.probe.ProbeHandler
JNIEXPORT jobject JNICALL Java_com_mervolant_agent_probe_ProbeHandler_getCallSite0(JNIEnv* env, jclass clazz,
                                                                                   jlong record, jboolean force);
JNIEXPORT void JNICALL Java_com_mervolant_agent_probe_ProbeHandler_fillPayloadInfo0(
    JNIEnv* env, jclass clazz, jlongArray info, jint eventCode, jboolean withCallSite, jlong record,
    jint stackLength, jlongArray stack);
JNIEXPORT void JNICALL Java_com_mervolant_agent_probe_ProbeHandler_enterInterceptionMethod0(JNIEnv* env,
                                                                                            jclass clazz,
                                                                                            jlong method,
                                                                                            jshort line,
                                                                                            jlong record);
JNIEXPORT void JNICALL Java_com_mervolant_agent_probe_ProbeHandler_exitInterceptionMethod0(JNIEnv* env,
                                                                                           jclass clazz,
                                                                                           jlong method,
                                                                                           jlong record);
JNIEXPORT jint JNICALL Java_com_mervolant_agent_probe_ProbeHandler_getSnapshotId0(JNIEnv* env, jclass clazz,
                                                                                  jbyteArray buffer, jlong id);
JNIEXPORT jint JNICALL Java_com_mervolant_agent_probe_ProbeHandler_addComplexityInterception(JNIEnv* env,
                                                                                             jclass clazz,
                                                                                             jstring className,
                                                                                             jstring methodName,
                                                                                             jstring signature);
JNIEXPORT jlong JNICALL Java_com_mervolant_agent_probe_ProbeHandler_createInterceptionMethodId(JNIEnv* env,
                                                                                               jclass clazz,
                                                                                               jstring name,
                                                                                               jint kind,
                                                                                               jint subKind);

// com.mervolant.agent.sampler.Sampler
JNIEXPORT void JNICALL Java_com_mervolant_agent_sampler_Sampler_initDescriptions(JNIEnv* env, jclass clazz,
                                                                                 jobjectArray names,
                                                                                 jintArray ids, jlongArray values,
                                                                                 jlong stamp, jint kind);
JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_sampler_Sampler_doSampling(
    JNIEnv* env, jclass clazz, jlong memory1, jlong memory2, jlongArray values1, jlongArray values2,
    jlongArray values3, jobjectArray updates);

// com.mervolant.agent.ModuleHelper
JNIEXPORT void JNICALL Java_com_mervolant_agent_ModuleHelper_addOpens0(JNIEnv* env, jclass clazz, jclass target,
                                                                       jstring packageName);
JNIEXPORT void JNICALL Java_com_mervolant_agent_ModuleHelper_addExports0(JNIEnv* env, jclass clazz,
                                                                         jclass target, jstring packageName);

// com.mervolant.agent.AllocationCallee
JNIEXPORT void JNICALL Java_com_mervolant_agent_AllocationCallee_registerAllocation0(JNIEnv* env, jclass clazz,
                                                                                     jobject object,
                                                                                     jclass objectClass);
JNIEXPORT void JNICALL Java_com_mervolant_agent_AllocationCallee_registerClass0(JNIEnv* env, jclass clazz,
                                                                                jclass target,
                                                                                jstring className);

// com.mervolant.agent.AnnotationCallee
JNIEXPORT void JNICALL Java_com_mervolant_agent_AnnotationCallee_addAnnotatedClassNames0(
    JNIEnv* env, jclass clazz, jobject lookupMethod, jobject methodTarget, jobject classTarget,
    jobject inheritedTarget, jobject buffer, jint maximumLength, jobject addMethod);
JNIEXPORT void JNICALL Java_com_mervolant_agent_AnnotationCallee_registerInterceptionAnnotations0(
    JNIEnv* env, jclass clazz, jobjectArray annotations, jobject nameField, jobject methodField,
    jobject passArgumentsField, jobject inheritedField, jobject idField, jclass callee, jobject matchMethod);

// com.mervolant.agent.InterceptionCallee
JNIEXPORT void JNICALL Java_com_mervolant_agent_InterceptionCallee_addSubclassNames0(JNIEnv* env, jclass clazz,
                                                                                     jobject lookupMethod,
                                                                                     jobject target,
                                                                                     jobject buffer,
                                                                                     jint maximumLength,
                                                                                     jobject addMethod);
JNIEXPORT void JNICALL Java_com_mervolant_agent_InterceptionCallee_registerInterceptions0(
    JNIEnv* env, jclass clazz, jboolean builtIn, jobjectArray descriptors, jobject targetClassField,
    jobject methodNameField, jobject signatureField, jobject enterPositionsField, jobject exitPositionsField,
    jobject calleeClassField, jobject calleeMethodField, jobject flagsField, jobject idField, jclass callee,
    jobject methodsMethod, jobject matchMethod);

// com.mervolant.agent.ExceptionCallee
JNIEXPORT void JNICALL Java_com_mervolant_agent_ExceptionCallee_setRecording(JNIEnv* env, jclass clazz,
                                                                             jboolean on);
JNIEXPORT void JNICALL Java_com_mervolant_agent_ExceptionCallee_updateConfig(JNIEnv* env, jclass clazz,
                                                                             jboolean recordAll);

// com.mervolant.agent.LockManager
JNIEXPORT void JNICALL Java_com_mervolant_agent_LockManager_registerContendedEnter(JNIEnv* env, jclass clazz,
                                                                                   jobject thread,
                                                                                   jobject owner,
                                                                                   jobject monitor);
JNIEXPORT void JNICALL Java_com_mervolant_agent_LockManager_registerWait(JNIEnv* env, jclass clazz,
                                                                         jobject thread, jobject monitor);
JNIEXPORT void JNICALL Java_com_mervolant_agent_LockManager_handleSleep(JNIEnv* env, jclass clazz,
                                                                        jobject thread, jboolean sleeping);
JNIEXPORT void JNICALL Java_com_mervolant_agent_LockManager_finished(JNIEnv* env, jclass clazz, jobject thread);

// com.mervolant.agent.MervolantThreadManager
JNIEXPORT jobject JNICALL Java_com_mervolant_agent_MervolantThreadManager_getCurrentMervolantThreadManager(
    JNIEnv* env, jclass clazz, jobject thread);

// com.mervolant.agent.util.Evaluation
JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_util_Evaluation_getBooleanField(JNIEnv* env, jclass clazz,
                                                                                    jobject object, jclass type,
                                                                                    jbooleanArray found);
JNIEXPORT jbyte JNICALL Java_com_mervolant_agent_util_Evaluation_getByteField(JNIEnv* env, jclass clazz,
                                                                              jobject object, jclass type,
                                                                              jbooleanArray found);
JNIEXPORT jchar JNICALL Java_com_mervolant_agent_util_Evaluation_getCharField(JNIEnv* env, jclass clazz,
                                                                              jobject object, jclass type,
                                                                              jbooleanArray found);
JNIEXPORT jshort JNICALL Java_com_mervolant_agent_util_Evaluation_getShortField(JNIEnv* env, jclass clazz,
                                                                                jobject object, jclass type,
                                                                                jbooleanArray found);
JNIEXPORT jint JNICALL Java_com_mervolant_agent_util_Evaluation_getIntField(JNIEnv* env, jclass clazz,
                                                                            jobject object, jclass type,
                                                                            jbooleanArray found);
JNIEXPORT jfloat JNICALL Java_com_mervolant_agent_util_Evaluation_getFloatField(JNIEnv* env, jclass clazz,
                                                                                jobject object, jclass type,
                                                                                jbooleanArray found);
JNIEXPORT jlong JNICALL Java_com_mervolant_agent_util_Evaluation_getLongField(JNIEnv* env, jclass clazz,
                                                                              jobject object, jclass type,
                                                                              jbooleanArray found);
JNIEXPORT jdouble JNICALL Java_com_mervolant_agent_util_Evaluation_getDoubleField(JNIEnv* env, jclass clazz,
                                                                                  jobject object, jclass type,
                                                                                  jbooleanArray found);

// com.mervolant.common.NativeMethods
JNIEXPORT jint JNICALL Java_com_mervolant_common_NativeMethods_register0(JNIEnv* env, jclass clazz,
                                                                         jclass target, jint group);

} // extern "C"

#pragma once

// The session's lookups of the agent's Java half: classes (as global
// references), static methods and fields, looked up once. A lookup that fails
// is a fatal assertion naming its cache variable.

#include <cstdint>
#include <string>
#include <vector>

#include <jni.h>

namespace mervolant {

extern jclass controllerClass;
extern jmethodID enableTriggerGroupMethod;
extern jmethodID enableTriggersMethod;
extern jclass triggerManagerClass;
extern jfieldID globalEnabledField;
extern jclass agentClassSession;
extern jmethodID vmInitMethod;
extern jmethodID registerClassLoadMethod;  // Agent.registerClassLoad (class, loader)
extern jmethodID setAllocRecordingMethod;
extern jmethodID setCpuRecordingMethod;
extern jmethodID isCallTreeRecordingMethod;
extern jmethodID updateConfigMethod;
extern jmethodID getAvailablePermGenMethod;
extern jmethodID triggerHprofDumpMethod;
extern jmethodID registerConnectionAgentProperty;
extern jmethodID handleShutdownActionsMethod;  // may stay null
extern jfieldID instanceIdField;
// The Java peers of thread records: MervolantThreadManager.create (record)
// and ProbeHandler.mergeDead (peer) at the thread's end.
extern jclass threadManagerClass;
extern jmethodID createThreadManagerMethod;
extern jmethodID initRequestStateMethod;
extern jmethodID getRequestCountMethod;
extern jmethodID getRequestsMethod;
extern jclass deadThreadProbeHandlerClass;
extern jmethodID mergeDeadMethod;

// Performs all lookups the first time it is called; afterwards does nothing.
// Every caller of one of the methods above calls it first.
void resolveSessionJavaIds(JNIEnv* env);

// Probe recording of the recording requests: com.mervolant.agent.Agent and its
// static setProbeRecording (id, on, flag 1, flag 2, thread managers), and its
// static setTracking (id) of the recording commands.
extern jclass agentClass;
extern jmethodID setProbeRecordingMethod;
extern jmethodID trackingMethod;
void resolveProbeRecordingJavaIds(JNIEnv* env);

// The Java probe handler com.mervolant.agent.probe.ProbeHandler, bound in two
// groups that share the class reference; each binding runs once.
extern jclass annotationHandlerClass;
// The data methods: probe events, telemetry, metadata, the differential
// transfer, control objects, descriptors, complexity data and recording.
extern jmethodID getEventDataMethod;
extern jmethodID getTelemetryDataMethod;
extern jmethodID getMetaDataMethod;
extern jmethodID putMetaDataMethod;
// The snapshot save: the start, the payloads and the end of the Java half's part.
extern jmethodID startSaveMethod;
extern jmethodID savePayloadsMethod;
extern jmethodID finishSaveMethod;
extern jmethodID resetDifferentialMethod;
extern jmethodID getControlObjectTagMethod;
extern jmethodID writeLastUsedDescriptorsMethod;
extern jmethodID getComplexityDataMethod;
extern jmethodID setComplexityRecordingMethod;
void bindProbeHandlerDataMethods(JNIEnv* env);
// The control methods: reset of the recorded data, the complexity methods and
// the probe recording state (ProbeHandler's own setProbeRecording "(I[B)V").
extern jmethodID resetMethod;
extern jmethodID setComplexityMethods;
extern jmethodID probeHandlerSetProbeRecordingMethod;
extern jmethodID getProbeRecordingMethod;
void bindProbeHandlerControlMethods(JNIEnv* env);
// The tree methods: the payload bytes of view nodes, the probe tree of a node
// and the move of payloads to new ids.
extern jmethodID getBytesMethod;
extern jmethodID getProbeTreeBytesMethod;
extern jmethodID moveAnnotationsMethod;
void bindProbeHandlerTreeMethods(JNIEnv* env);
// ProbeHandler$CallSite and its constructor (int id, long method record).
extern jclass callSiteClass;
extern jmethodID callSiteInitMethod;
void bindCallSiteClass(JNIEnv* env);

// com.mervolant.agent.probe.PayloadHotspots: the static getPayloadHotspots
// and the instance methods of the payload hot spots and payload trees.
extern jclass annotationHotspotsClass;
extern jmethodID getAnnotationHotspotsMethod;
extern jmethodID addAnnotationsMethod;
extern jmethodID getPayloadValueForTreeMethod;
extern jmethodID addUnrecordedPayloadTreeMethod;
extern jmethodID initPayloadTreeMethod;
extern jmethodID hotspotsResetMethod;
extern jmethodID addUnrecordedMethod;
extern jmethodID getHotspotRootsBytesMethod;
extern jmethodID getHotspotOriginsMethod;
// The fields in which the payload-tree calls leave their answer (the time
// and count of the result record whose address they were given).
extern jfieldID treeValueRecordField;
extern jfieldID treeValueTimeField;
extern jfieldID treeValueCountField;
void bindPayloadHotspotsMethods(JNIEnv* env);

// The telemetry half of com.mervolant.agent.sampler.Sampler that the
// communication thread calls: script telemetry settings, the error report
// and the telemetry settings (command 100).
extern jclass samplerClass;
extern jmethodID setTelemetriesMethod;
extern jmethodID setScriptTelemetries;
extern jmethodID resetErrorReport;
// A global reference of a class looked up by name (the local reference is
// deleted): a class that was not found is the fatal assertion naming
// `localName`, a reference that could not be made the one naming `globalName`.
jclass keepGlobal(JNIEnv* env, jclass local, const char* localName, const char* globalName);
void resolveSamplerJavaIds(JNIEnv* env);

// A Java string of UTF-8 text (null when it cannot be made).
jstring javaStringFromUtf8(JNIEnv* env, const std::string& text);

// One entry of a method set as the Java half's id array needs it.
struct MethodIdEntry {
  std::int32_t index;           // position in the set's running index
  std::int32_t interceptionId;  // 0 until the instrumentation gives one
  bool classFiltered;           // the entry's class is filtered out
};

// The elements of the Java int[] for a method set of `count` entries:
// element[index] = interceptionId - base, negated for a filtered class when
// `filterSign` is set; entries whose index is outside 0..count-1 leave their
// slot 0. Empty for count <= 0.
std::vector<std::int32_t> methodIdArrayElements(const std::vector<MethodIdEntry>& entries, std::int32_t count,
                                                std::int32_t base, bool filterSign);

// The same as a Java int[] (null for count <= 0).
jintArray methodSetToJavaIdArray(JNIEnv* env, const std::vector<MethodIdEntry>& entries, std::int32_t count,
                                 std::int32_t base, bool filterSign);

// Describes and clears a pending Java exception (none with a null env): it
// must not stay pending on an agent thread, where every later JNI call would
// be undefined.
void clearJavaException(JNIEnv* env);

// Makes room in the current local frame for `count` references that a
// JVMTI call (GetAllThreads, say) returned into it, with a margin for the
// calls that follow; a frame that cannot grow stays as it is.
void ensureLocalCapacity(JNIEnv* env, jint count);

} // namespace mervolant

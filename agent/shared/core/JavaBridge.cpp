#include "core/JavaBridge.h"

#include <mutex>

#include "runtime/FatalAssert.h"
#include "runtime/WideString.h"

namespace mervolant {

jclass controllerClass = nullptr;
jmethodID enableTriggerGroupMethod = nullptr;
jmethodID enableTriggersMethod = nullptr;
jclass triggerManagerClass = nullptr;
jfieldID globalEnabledField = nullptr;
jclass agentClassSession = nullptr;
jmethodID vmInitMethod = nullptr;
jmethodID registerClassLoadMethod = nullptr;
jclass threadManagerClass = nullptr;
jmethodID createThreadManagerMethod = nullptr;
jmethodID initRequestStateMethod = nullptr;
jmethodID getRequestCountMethod = nullptr;
jmethodID getRequestsMethod = nullptr;
jclass deadThreadProbeHandlerClass = nullptr;
jmethodID mergeDeadMethod = nullptr;
jmethodID setAllocRecordingMethod = nullptr;
jmethodID setCpuRecordingMethod = nullptr;
jmethodID isCallTreeRecordingMethod = nullptr;
jmethodID updateConfigMethod = nullptr;
jmethodID getAvailablePermGenMethod = nullptr;
jmethodID triggerHprofDumpMethod = nullptr;
jmethodID registerConnectionAgentProperty = nullptr;
jmethodID handleShutdownActionsMethod = nullptr;
jfieldID instanceIdField = nullptr;

jclass agentClass = nullptr;
jmethodID setProbeRecordingMethod = nullptr;
jmethodID trackingMethod = nullptr;

jclass annotationHandlerClass = nullptr;
jmethodID getEventDataMethod = nullptr;
jmethodID getTelemetryDataMethod = nullptr;
jmethodID getMetaDataMethod = nullptr;
jmethodID putMetaDataMethod = nullptr;
jmethodID startSaveMethod = nullptr;
jmethodID savePayloadsMethod = nullptr;
jmethodID finishSaveMethod = nullptr;
jmethodID resetDifferentialMethod = nullptr;
jmethodID getControlObjectTagMethod = nullptr;
jmethodID writeLastUsedDescriptorsMethod = nullptr;
jmethodID getComplexityDataMethod = nullptr;
jmethodID setComplexityRecordingMethod = nullptr;
jmethodID resetMethod = nullptr;
jmethodID setComplexityMethods = nullptr;
jmethodID probeHandlerSetProbeRecordingMethod = nullptr;
jmethodID getProbeRecordingMethod = nullptr;
jmethodID getBytesMethod = nullptr;
jmethodID getProbeTreeBytesMethod = nullptr;
jmethodID moveAnnotationsMethod = nullptr;
jclass callSiteClass = nullptr;
jmethodID callSiteInitMethod = nullptr;
jclass annotationHotspotsClass = nullptr;
jmethodID getAnnotationHotspotsMethod = nullptr;
jmethodID addAnnotationsMethod = nullptr;
jmethodID getPayloadValueForTreeMethod = nullptr;
jmethodID addUnrecordedPayloadTreeMethod = nullptr;
jmethodID initPayloadTreeMethod = nullptr;
jmethodID hotspotsResetMethod = nullptr;
jmethodID addUnrecordedMethod = nullptr;
jmethodID getHotspotRootsBytesMethod = nullptr;
jmethodID getHotspotOriginsMethod = nullptr;
jfieldID treeValueRecordField = nullptr;
jfieldID treeValueTimeField = nullptr;
jfieldID treeValueCountField = nullptr;

jclass samplerClass = nullptr;
jmethodID setTelemetriesMethod = nullptr;
jmethodID setScriptTelemetries = nullptr;
jmethodID resetErrorReport = nullptr;

// A global reference of a class that was looked up by name (the local
// reference is deleted): a class that was not found is the fatal assertion
// naming `localName`, a reference that could not be made the one naming
// `globalName`.
jclass keepGlobal(JNIEnv* env, jclass local, const char* localName, const char* globalName) {
  if (local == nullptr) fatalAssertion(localName, __FILE__, __LINE__);
  auto global = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  if (global == nullptr) fatalAssertion(globalName, __FILE__, __LINE__);
  return global;
}

namespace {

std::once_flag gSessionIdsOnce;

void resolveOnce(JNIEnv* env) {
  controllerClass =
      keepGlobal(env, env->FindClass("com/mervolant/api/agent/Controller"), "controllerClassLocal", "controllerClass");
  enableTriggerGroupMethod = env->GetStaticMethodID(controllerClass, "enableTriggerGroup", "(ZLjava/lang/String;)V");
  MV_ASSERT_NOT_NULL(enableTriggerGroupMethod);
  enableTriggersMethod = env->GetStaticMethodID(controllerClass, "enableTriggers", "(Z)V");
  MV_ASSERT_NOT_NULL(enableTriggersMethod);

  triggerManagerClass = keepGlobal(env, env->FindClass("com/mervolant/agent/triggers/TriggerManager"),
                                   "triggerManagerClassLocal", "triggerManagerClass");
  globalEnabledField = env->GetStaticFieldID(triggerManagerClass, "globalEnabled", "Z");
  MV_ASSERT_NOT_NULL(globalEnabledField);

  agentClassSession =
      keepGlobal(env, env->FindClass("com/mervolant/agent/Agent"), "agentClassSessionLocal", "agentClassSession");
  vmInitMethod = env->GetStaticMethodID(agentClassSession, "vmInit", "(Z)V");
  MV_ASSERT_NOT_NULL(vmInitMethod);
  registerClassLoadMethod =
      env->GetStaticMethodID(agentClassSession, "registerClassLoad", "(Ljava/lang/Class;Ljava/lang/ClassLoader;)V");
  MV_ASSERT_NOT_NULL(registerClassLoadMethod);
  setAllocRecordingMethod = env->GetStaticMethodID(agentClassSession, "setAllocRecording", "(ZZ)Z");
  MV_ASSERT_NOT_NULL(setAllocRecordingMethod);
  setCpuRecordingMethod = env->GetStaticMethodID(agentClassSession, "setCpuRecording", "(ZZ)Z");
  MV_ASSERT_NOT_NULL(setCpuRecordingMethod);
  isCallTreeRecordingMethod = env->GetStaticMethodID(agentClassSession, "isCallTreeRecording", "()Z");
  MV_ASSERT_NOT_NULL(isCallTreeRecordingMethod);
  updateConfigMethod = env->GetStaticMethodID(agentClassSession, "updateConfig", "(I[BLjava/lang/String;[I[I)V");
  MV_ASSERT_NOT_NULL(updateConfigMethod);
  getAvailablePermGenMethod = env->GetStaticMethodID(agentClassSession, "getAvailablePermGen", "()J");
  MV_ASSERT_NOT_NULL(getAvailablePermGenMethod);
  triggerHprofDumpMethod =
      env->GetStaticMethodID(agentClassSession, "triggerHprofDump", "(Ljava/lang/String;ZZZ)Ljava/lang/String;");
  MV_ASSERT_NOT_NULL(triggerHprofDumpMethod);
  registerConnectionAgentProperty = env->GetStaticMethodID(agentClassSession, "registerConnectionAgentProperty", "(Z)V");
  MV_ASSERT_NOT_NULL(registerConnectionAgentProperty);
  // Optional: a Java half without shutdown actions leaves it null.
  handleShutdownActionsMethod = env->GetStaticMethodID(agentClassSession, "handleShutdownActions", "()V");
  if (handleShutdownActionsMethod == nullptr) env->ExceptionClear();
  instanceIdField = env->GetStaticFieldID(agentClassSession, "instanceId", "J");
  MV_ASSERT_NOT_NULL(instanceIdField);

  // Called at thread end while the thread locks are held: bound here, with
  // the peer class that its signature loads.
  threadManagerClass = keepGlobal(env, env->FindClass("com/mervolant/agent/MervolantThreadManager"),
                                  "threadManagerClassLocal", "threadManagerClass");
  createThreadManagerMethod =
      env->GetStaticMethodID(threadManagerClass, "create", "(J)Lcom/mervolant/agent/MervolantThreadManager;");
  MV_ASSERT_NOT_NULL(createThreadManagerMethod);
  // The sampler asks the peers for the extra frames of their threads.
  initRequestStateMethod = env->GetMethodID(threadManagerClass, "initRequestState", "()V");
  MV_ASSERT_NOT_NULL(initRequestStateMethod);
  getRequestCountMethod = env->GetMethodID(threadManagerClass, "getRequestCount", "()I");
  MV_ASSERT_NOT_NULL(getRequestCountMethod);
  getRequestsMethod = env->GetMethodID(threadManagerClass, "getRequests", "()[J");
  MV_ASSERT_NOT_NULL(getRequestsMethod);
  deadThreadProbeHandlerClass = keepGlobal(env, env->FindClass("com/mervolant/agent/probe/ProbeHandler"),
                                 "probeHandlerClassLocal", "probeHandlerClass");
  mergeDeadMethod =
      env->GetStaticMethodID(deadThreadProbeHandlerClass, "mergeDead", "(Lcom/mervolant/agent/MervolantThreadManager;)V");
  MV_ASSERT_NOT_NULL(mergeDeadMethod);
}

constexpr char kGetEventDataSignature[] =
    "(Lcom/mervolant/agent/probe/JavaCollector;Ljava/lang/String;[B[Lcom/mervolant/agent/MervolantThreadManager;J)[Ljava/lang/Object;";

std::once_flag gProbeRecordingIdsOnce;
std::once_flag gProbeHandlerClassOnce;
std::once_flag gProbeHandlerDataOnce;
std::once_flag gProbeHandlerControlOnce;
std::once_flag gProbeHandlerTreeOnce;
std::once_flag gCallSiteClassOnce;
std::once_flag gPayloadHotspotsOnce;
std::once_flag gSamplerIdsOnce;

void resolveProbeRecordingOnce(JNIEnv* env) {
  agentClass = keepGlobal(env, env->FindClass("com/mervolant/agent/Agent"), "agentClassLocal", "agentClass");
  setProbeRecordingMethod = env->GetStaticMethodID(agentClass, "setProbeRecording",
                                                   "(IZZZ[Lcom/mervolant/agent/MervolantThreadManager;)V");
  MV_ASSERT_NOT_NULL(setProbeRecordingMethod);
  trackingMethod = env->GetStaticMethodID(agentClass, "setTracking", "(I)V");
  MV_ASSERT_NOT_NULL(trackingMethod);
}

// The class reference that both probe-handler bindings use.
void bindProbeHandlerClass(JNIEnv* env) {
  std::call_once(gProbeHandlerClassOnce, [env] {
    annotationHandlerClass = keepGlobal(env, env->FindClass("com/mervolant/agent/probe/ProbeHandler"),
                                        "annotationHandlerClassLocal", "annotationHandlerClass");
  });
}

void bindProbeHandlerDataOnce(JNIEnv* env) {
  bindProbeHandlerClass(env);
  jclass c = annotationHandlerClass;
  getEventDataMethod = env->GetStaticMethodID(c, "getEventData", kGetEventDataSignature);
  MV_ASSERT_NOT_NULL(getEventDataMethod);
  getTelemetryDataMethod =
      env->GetStaticMethodID(c, "getTelemetryData", "(Lcom/mervolant/agent/probe/JavaCollector;[B)Z");
  MV_ASSERT_NOT_NULL(getTelemetryDataMethod);
  getMetaDataMethod = env->GetStaticMethodID(c, "getMetaData", "(Lcom/mervolant/agent/probe/JavaCollector;Z)[B");
  MV_ASSERT_NOT_NULL(getMetaDataMethod);
  putMetaDataMethod = env->GetStaticMethodID(c, "putMetaData", "(Lcom/mervolant/agent/probe/JavaCollector;[BI)V");
  MV_ASSERT_NOT_NULL(putMetaDataMethod);
  // The snapshot save's three calls share one assertion name.
  jmethodID saveMethod =
      env->GetStaticMethodID(c, "startSave", "([B[Lcom/mervolant/agent/MervolantThreadManager;J)V");
  MV_ASSERT_NOT_NULL(saveMethod);
  startSaveMethod = saveMethod;
  saveMethod = env->GetStaticMethodID(c, "savePayloads", "()V");
  MV_ASSERT_NOT_NULL(saveMethod);
  savePayloadsMethod = saveMethod;
  saveMethod = env->GetStaticMethodID(c, "finishSave", "()Z");
  MV_ASSERT_NOT_NULL(saveMethod);
  finishSaveMethod = saveMethod;
  resetDifferentialMethod = env->GetStaticMethodID(c, "resetDifferentialDataTransfer",
                                                   "([Lcom/mervolant/agent/MervolantThreadManager;)V");
  MV_ASSERT_NOT_NULL(resetDifferentialMethod);
  getControlObjectTagMethod = env->GetStaticMethodID(
      c, "getControlObjectTag", "(Lcom/mervolant/agent/probe/JavaCollector;Ljava/lang/String;I)J");
  MV_ASSERT_NOT_NULL(getControlObjectTagMethod);
  writeLastUsedDescriptorsMethod =
      env->GetStaticMethodID(c, "writeLastUsedDescriptors", "(Lcom/mervolant/agent/probe/JavaCollector;[BZ[I)Z");
  MV_ASSERT_NOT_NULL(writeLastUsedDescriptorsMethod);
  getComplexityDataMethod =
      env->GetStaticMethodID(c, "getComplexityData", "(Lcom/mervolant/agent/probe/JavaCollector;)[B");
  MV_ASSERT_NOT_NULL(getComplexityDataMethod);
  setComplexityRecordingMethod = env->GetStaticMethodID(c, "setComplexityRecording", "(Z)V");
  MV_ASSERT_NOT_NULL(setComplexityRecordingMethod);
}

void bindProbeHandlerControlOnce(JNIEnv* env) {
  bindProbeHandlerClass(env);
  jclass c = annotationHandlerClass;
  resetMethod = env->GetStaticMethodID(c, "reset", "()V");
  MV_ASSERT_NOT_NULL(resetMethod);
  setComplexityMethods = env->GetStaticMethodID(c, "setComplexityMethods", "([B)[B");
  MV_ASSERT_NOT_NULL(setComplexityMethods);
  probeHandlerSetProbeRecordingMethod = env->GetStaticMethodID(c, "setProbeRecording", "(I[B)V");
  MV_ASSERT_NOT_NULL(probeHandlerSetProbeRecordingMethod);
  getProbeRecordingMethod = env->GetStaticMethodID(c, "getProbeRecording", "(Z)[B");
  MV_ASSERT_NOT_NULL(getProbeRecordingMethod);
}

void bindProbeHandlerTreeOnce(JNIEnv* env) {
  bindProbeHandlerClass(env);
  jclass c = annotationHandlerClass;
  getBytesMethod = env->GetStaticMethodID(c, "getBytes", "(Lcom/mervolant/agent/probe/JavaCollector;[I)[B");
  MV_ASSERT_NOT_NULL(getBytesMethod);
  getProbeTreeBytesMethod =
      env->GetStaticMethodID(c, "getProbeTreeBytes", "(Lcom/mervolant/agent/probe/JavaCollector;J)[B");
  MV_ASSERT_NOT_NULL(getProbeTreeBytesMethod);
  moveAnnotationsMethod = env->GetStaticMethodID(c, "movePayloads", "([I[IZ)V");
  MV_ASSERT_NOT_NULL(moveAnnotationsMethod);
}

void bindCallSiteClassOnce(JNIEnv* env) {
  callSiteClass = keepGlobal(env, env->FindClass("com/mervolant/agent/probe/ProbeHandler$CallSite"),
                             "callSiteClassLocal", "callSiteClass");
  callSiteInitMethod = env->GetMethodID(callSiteClass, "<init>", "(IJ)V");
  if (callSiteInitMethod == nullptr) fatalAssertion("initMethod", __FILE__, __LINE__);
}

void bindPayloadHotspotsOnce(JNIEnv* env) {
  jclass c = keepGlobal(env, env->FindClass("com/mervolant/agent/probe/PayloadHotspots"),
                        "annotationHotspotsClassLocal", "annotationHotspotsClass");
  constexpr char kCollector[] = "Lcom/mervolant/agent/probe/JavaCollector;";
  const std::string collector(kCollector);
  getAnnotationHotspotsMethod =
      env->GetStaticMethodID(c, "getPayloadHotspots", "()Lcom/mervolant/agent/probe/PayloadHotspots;");
  MV_ASSERT_NOT_NULL(getAnnotationHotspotsMethod);
  addAnnotationsMethod = env->GetMethodID(c, "addPayload", ("(" + collector + "Ljava/lang/String;J[I)V").c_str());
  MV_ASSERT_NOT_NULL(addAnnotationsMethod);
  getPayloadValueForTreeMethod = env->GetMethodID(c, "getPayloadValueForTree", "(J[IIJ)V");
  MV_ASSERT_NOT_NULL(getPayloadValueForTreeMethod);
  addUnrecordedPayloadTreeMethod = env->GetMethodID(c, "addUnrecordedPayloadTree", "(J[JIJ)V");
  MV_ASSERT_NOT_NULL(addUnrecordedPayloadTreeMethod);
  initPayloadTreeMethod =
      env->GetMethodID(c, "initPayloadTree", ("(" + collector + "Ljava/lang/String;Ljava/lang/String;ZIZ)I").c_str());
  MV_ASSERT_NOT_NULL(initPayloadTreeMethod);
  hotspotsResetMethod = env->GetMethodID(c, "reset", "()V");
  if (hotspotsResetMethod == nullptr) fatalAssertion("resetMethod", __FILE__, __LINE__);
  addUnrecordedMethod = env->GetMethodID(c, "addUnrecorded", ("(" + collector + "Ljava/lang/String;[J)V").c_str());
  MV_ASSERT_NOT_NULL(addUnrecordedMethod);
  getHotspotRootsBytesMethod = env->GetMethodID(c, "getHotspotRootsBytes", ("(" + collector + "I)[B").c_str());
  MV_ASSERT_NOT_NULL(getHotspotRootsBytesMethod);
  getHotspotOriginsMethod = env->GetMethodID(c, "getHotspotOrigins", "(II)[[J");
  MV_ASSERT_NOT_NULL(getHotspotOriginsMethod);
  treeValueRecordField = env->GetFieldID(c, "treeValueRecord", "J");
  MV_ASSERT_NOT_NULL(treeValueRecordField);
  treeValueTimeField = env->GetFieldID(c, "treeValueTime", "J");
  MV_ASSERT_NOT_NULL(treeValueTimeField);
  treeValueCountField = env->GetFieldID(c, "treeValueCount", "J");
  MV_ASSERT_NOT_NULL(treeValueCountField);
  // Published last: a caller that finds the class bound finds every method.
  annotationHotspotsClass = c;
}

void resolveSamplerOnce(JNIEnv* env) {
  samplerClass =
      keepGlobal(env, env->FindClass("com/mervolant/agent/sampler/Sampler"), "samplerClassLocal", "samplerClass");
  setScriptTelemetries = env->GetStaticMethodID(samplerClass, "setScriptTelemetries", "([B)[B");
  MV_ASSERT_NOT_NULL(setScriptTelemetries);
  resetErrorReport = env->GetStaticMethodID(samplerClass, "resetErrorReport", "()V");
  MV_ASSERT_NOT_NULL(resetErrorReport);
  setTelemetriesMethod = env->GetStaticMethodID(samplerClass, "setTelemetries", "([B)[B");
  MV_ASSERT_NOT_NULL(setTelemetriesMethod);
}

} // namespace

void resolveSessionJavaIds(JNIEnv* env) {
  std::call_once(gSessionIdsOnce, resolveOnce, env);
}

void resolveProbeRecordingJavaIds(JNIEnv* env) {
  std::call_once(gProbeRecordingIdsOnce, resolveProbeRecordingOnce, env);
}

void bindProbeHandlerDataMethods(JNIEnv* env) {
  std::call_once(gProbeHandlerDataOnce, bindProbeHandlerDataOnce, env);
}

void bindProbeHandlerControlMethods(JNIEnv* env) {
  std::call_once(gProbeHandlerControlOnce, bindProbeHandlerControlOnce, env);
}

void bindProbeHandlerTreeMethods(JNIEnv* env) {
  std::call_once(gProbeHandlerTreeOnce, bindProbeHandlerTreeOnce, env);
}

void bindCallSiteClass(JNIEnv* env) { std::call_once(gCallSiteClassOnce, bindCallSiteClassOnce, env); }

void bindPayloadHotspotsMethods(JNIEnv* env) {
  std::call_once(gPayloadHotspotsOnce, bindPayloadHotspotsOnce, env);
}

void resolveSamplerJavaIds(JNIEnv* env) { std::call_once(gSamplerIdsOnce, resolveSamplerOnce, env); }

jstring javaStringFromUtf8(JNIEnv* env, const std::string& text) {
  std::u16string wide = utf8ToUtf16(text.data(), text.size());
  return env->NewString(reinterpret_cast<const jchar*>(wide.data()), static_cast<jsize>(wide.size()));
}

std::vector<std::int32_t> methodIdArrayElements(const std::vector<MethodIdEntry>& entries, std::int32_t count,
                                                std::int32_t base, bool filterSign) {
  std::vector<std::int32_t> elements;
  if (count <= 0) return elements;
  elements.assign(static_cast<std::size_t>(count), 0);
  for (const MethodIdEntry& e : entries) {
    if (e.index < 0 || e.index >= count) continue;
    std::int64_t value = static_cast<std::int64_t>(e.interceptionId) - base;
    if (filterSign && e.classFiltered) value = -value;
    elements[static_cast<std::size_t>(e.index)] = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }
  return elements;
}

jintArray methodSetToJavaIdArray(JNIEnv* env, const std::vector<MethodIdEntry>& entries, std::int32_t count,
                                 std::int32_t base, bool filterSign) {
  std::vector<std::int32_t> elements = methodIdArrayElements(entries, count, base, filterSign);
  if (elements.empty()) return nullptr;
  jintArray array = env->NewIntArray(count);
  if (array == nullptr) return nullptr;
  env->SetIntArrayRegion(array, 0, count, reinterpret_cast<const jint*>(elements.data()));
  return array;
}

void clearJavaException(JNIEnv* env) {
  if (env != nullptr && env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
  }
}

void ensureLocalCapacity(JNIEnv* env, jint count) {
  if (env == nullptr || count < 0) return;
  if (env->EnsureLocalCapacity(count + 16) != JNI_OK) env->ExceptionClear();
}

} // namespace mervolant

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
jmethodID setAllocRecordingMethod = nullptr;
jmethodID setCpuRecordingMethod = nullptr;
jmethodID isCallTreeRecordingMethod = nullptr;
jmethodID updateConfigMethod = nullptr;
jmethodID getAvailablePermGenMethod = nullptr;
jmethodID triggerHprofDumpMethod = nullptr;
jmethodID registerConnectionAgentProperty = nullptr;
jmethodID handleShutdownActionsMethod = nullptr;
jfieldID instanceIdField = nullptr;

namespace {

std::once_flag gSessionIdsOnce;

void resolveOnce(JNIEnv* env) {
  jclass controllerClassLocal = env->FindClass("com/mervolant/api/agent/Controller");
  MV_ASSERT_NOT_NULL(controllerClassLocal);
  controllerClass = static_cast<jclass>(env->NewGlobalRef(controllerClassLocal));
  MV_ASSERT_NOT_NULL(controllerClass);
  enableTriggerGroupMethod = env->GetStaticMethodID(controllerClass, "enableTriggerGroup", "(ZLjava/lang/String;)V");
  MV_ASSERT_NOT_NULL(enableTriggerGroupMethod);
  enableTriggersMethod = env->GetStaticMethodID(controllerClass, "enableTriggers", "(Z)V");
  MV_ASSERT_NOT_NULL(enableTriggersMethod);
  env->DeleteLocalRef(controllerClassLocal);

  jclass triggerManagerClassLocal = env->FindClass("com/mervolant/agent/triggers/TriggerManager");
  MV_ASSERT_NOT_NULL(triggerManagerClassLocal);
  triggerManagerClass = static_cast<jclass>(env->NewGlobalRef(triggerManagerClassLocal));
  MV_ASSERT_NOT_NULL(triggerManagerClass);
  globalEnabledField = env->GetStaticFieldID(triggerManagerClass, "globalEnabled", "Z");
  MV_ASSERT_NOT_NULL(globalEnabledField);
  env->DeleteLocalRef(triggerManagerClassLocal);

  jclass agentClassSessionLocal = env->FindClass("com/mervolant/agent/Agent");
  MV_ASSERT_NOT_NULL(agentClassSessionLocal);
  agentClassSession = static_cast<jclass>(env->NewGlobalRef(agentClassSessionLocal));
  MV_ASSERT_NOT_NULL(agentClassSession);
  vmInitMethod = env->GetStaticMethodID(agentClassSession, "vmInit", "(Z)V");
  MV_ASSERT_NOT_NULL(vmInitMethod);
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
  env->DeleteLocalRef(agentClassSessionLocal);
}

} // namespace

void resolveSessionJavaIds(JNIEnv* env) {
  std::call_once(gSessionIdsOnce, resolveOnce, env);
}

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

} // namespace mervolant

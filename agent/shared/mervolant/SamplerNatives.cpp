// The natives of com.mervolant.agent.sampler.Sampler: telemetry columns and
// rows from the Java half's telemetry thread.

#include <algorithm>
#include <vector>

#include "core/LiveProfilingSession.h"
#include "wiring/LiveSamplerSession.h"
#include "core/SessionLock.h"
#include "wiring/StartupConfig.h"
#include "mervolant/NativeSupport.h"
#include "mervolant/Natives.h"

using namespace mervolant;

namespace {

// The UTF-8 texts of a String[]; "[unknown]" for null elements.
std::vector<std::string> columnNames(JNIEnv* env, jobjectArray names) {
  jsize count = env->GetArrayLength(names);
  std::vector<std::string> texts;
  texts.reserve(static_cast<std::size_t>(count));
  for (jsize i = 0; i < count; ++i) {
    jstring name = static_cast<jstring>(env->GetObjectArrayElement(names, i));
    texts.push_back(name != nullptr ? javaStringUtf(env, name) : std::string("[unknown]"));
    if (name != nullptr) {
      env->DeleteLocalRef(name);
    }
    if (env->ExceptionCheck()) {
      break;
    }
  }
  return texts;
}

// The elements of a long[] (none for null).
std::vector<jlong> longElements(JNIEnv* env, jlongArray array) {
  std::vector<jlong> values;
  if (array == nullptr) return values;
  values.resize(static_cast<std::size_t>(env->GetArrayLength(array)));
  if (!values.empty()) env->GetLongArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
  return values;
}

// The column updates of a row: {String[] names, int[] values, String[] texts},
// all present and of one length of at least 1; anything else is none.
std::vector<TelemetryDescription> columnUpdates(JNIEnv* env, jobjectArray updates) {
  std::vector<TelemetryDescription> result;
  if (updates == nullptr || env->GetArrayLength(updates) != 3) return result;
  auto names = static_cast<jobjectArray>(env->GetObjectArrayElement(updates, 0));
  auto values = static_cast<jintArray>(env->GetObjectArrayElement(updates, 1));
  auto texts = static_cast<jobjectArray>(env->GetObjectArrayElement(updates, 2));
  if (names != nullptr && values != nullptr && texts != nullptr && !env->ExceptionCheck()) {
    jsize count = env->GetArrayLength(names);
    if (count >= 1 && env->GetArrayLength(values) == count && env->GetArrayLength(texts) == count) {
      std::vector<jint> ints(static_cast<std::size_t>(count));
      env->GetIntArrayRegion(values, 0, count, ints.data());
      for (jsize i = 0; i < count && !env->ExceptionCheck(); ++i) {
        auto name = static_cast<jstring>(env->GetObjectArrayElement(names, i));
        auto text = static_cast<jstring>(env->GetObjectArrayElement(texts, i));
        TelemetryDescription update;
        update.hasName = name != nullptr;
        if (name != nullptr) update.name = javaStringUtf(env, name);
        update.value = ints[static_cast<std::size_t>(i)];
        update.hasText = text != nullptr;
        if (text != nullptr) update.text = javaStringUtf(env, text);
        if (update.hasName) result.push_back(std::move(update));
        if (name != nullptr) env->DeleteLocalRef(name);
        if (text != nullptr) env->DeleteLocalRef(text);
      }
    }
  }
  env->ExceptionClear();
  if (names != nullptr) env->DeleteLocalRef(names);
  if (values != nullptr) env->DeleteLocalRef(values);
  if (texts != nullptr) env->DeleteLocalRef(texts);
  return result;
}

} // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_sampler_Sampler_initDescriptions(JNIEnv* env, jclass,
                                                                                 jobjectArray names, jintArray ids,
                                                                                 jlongArray values, jlong stamp,
                                                                                 jint kind) {
  if (ids == nullptr || names == nullptr || values == nullptr) {
    return;
  }
  std::vector<std::string> texts = columnNames(env, names);
  if (env->ExceptionCheck()) {
    // A text could not be had (out of memory): the exception goes to the caller.
    return;
  }
  // Columns can only be registered once a session has been configured.
  while (gSession->_samplerSession == nullptr) {
    timedWait(gSession, 100, env);
  }
  std::vector<jint> idValues(static_cast<std::size_t>(env->GetArrayLength(ids)));
  if (!idValues.empty()) env->GetIntArrayRegion(ids, 0, static_cast<jsize>(idValues.size()), idValues.data());
  std::vector<jlong> columnValues = longElements(env, values);
  std::size_t count = std::min({texts.size(), idValues.size(), columnValues.size()});
  std::vector<TelemetryColumn> columns(count);
  for (std::size_t i = 0; i < count; ++i) {
    columns[i].id = idValues[i];
    columns[i].name = std::move(texts[i]);
    columns[i].value = columnValues[i];
  }
  SamplerSession* sampler = gSession->_samplerSession.load(std::memory_order_acquire);
  SessionLock lock(gSession, THREAD_LOCK, env);
  sampler->initDescriptions(std::move(columns), kind);
  sampler->_columnStamp = stamp;
}

JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_sampler_Sampler_doSampling(JNIEnv* env, jclass, jlong memory1,
                                                                               jlong memory2, jlongArray values1,
                                                                               jlongArray values2, jlongArray values3,
                                                                               jobjectArray updates) {
  if (!agentInitialized()) {
    return JNI_TRUE;
  }
  LiveSamplerSession* sampler = liveSampler();
  if (sampler == nullptr) return gVmTelemetryRecording.load() ? JNI_TRUE : JNI_FALSE;
  std::vector<jlong> v1 = longElements(env, values1);
  std::vector<jlong> v2 = longElements(env, values2);
  std::vector<jlong> v3 = longElements(env, values3);
  std::vector<TelemetryDescription> columnChanges = columnUpdates(env, updates);
  bool recording = sampler->recordSample(memory1, memory2, v1.data(), static_cast<int>(v1.size()), v2.data(),
                                         static_cast<int>(v2.size()), v3.data(), static_cast<int>(v3.size()),
                                         std::move(columnChanges), env);
  return recording ? JNI_TRUE : JNI_FALSE;
}

} // extern "C"

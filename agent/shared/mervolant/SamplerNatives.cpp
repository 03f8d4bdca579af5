// The natives of com.mervolant.agent.sampler.Sampler: telemetry columns and
// rows from the Java half's telemetry thread.

#include <vector>

#include "core/LiveProfilingSession.h"
#include "core/StartupConfig.h"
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

} // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_sampler_Sampler_initDescriptions(JNIEnv* env, jclass,
                                                                                 jobjectArray names, jintArray ids,
                                                                                 jlongArray values, jlong, jint) {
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
  // Completed by the sampler: SamplerSession::initDescriptions with the ids, texts and values, then
  // the column stamp.
}

JNIEXPORT jboolean JNICALL Java_com_mervolant_agent_sampler_Sampler_doSampling(JNIEnv*, jclass, jlong, jlong,
                                                                               jlongArray, jlongArray, jlongArray,
                                                                               jobjectArray) {
  if (!agentInitialized()) {
    return JNI_TRUE;
  }
  // Completed by the sampler: recordSample with the arrays when the sampler part exists.
  return gVmTelemetryRecording.load() ? JNI_TRUE : JNI_FALSE;
}

} // extern "C"

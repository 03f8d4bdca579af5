#include "cpu/ProbePayloads.h"

#include "core/JavaBridge.h"
#include "cpu/RawId.h"
#include "cpu/ThreadLifecycle.h"
#include "runtime/DataWriter.h"

namespace mervolant {

namespace {

// A Java int[] of the values, or null when it cannot be made.
jintArray intArrayOf(JNIEnv* env, const std::vector<jint>& values) {
  jintArray array = env->NewIntArray(static_cast<jsize>(values.size()));
  if (array == nullptr) {
    clearJavaException(env);
    return nullptr;
  }
  if (!values.empty()) env->SetIntArrayRegion(array, 0, static_cast<jsize>(values.size()), values.data());
  return array;
}

// The array the Java call answered, or null when it threw (reported and cleared).
jbyteArray answerOf(JNIEnv* env, jobject answer) {
  if (env->ExceptionCheck()) {
    clearJavaException(env);
    if (answer != nullptr) env->DeleteLocalRef(answer);
    return nullptr;
  }
  return static_cast<jbyteArray>(answer);
}

} // namespace

bool appendJavaByteArray(DataWriter& writer, JNIEnv* env, jbyteArray array) {
  if (array == nullptr) return false;
  const jsize n = env->GetArrayLength(array);
  bool ok = true;
  if (n > 0) {
    jbyte* bytes = env->GetByteArrayElements(array, nullptr);
    if (bytes == nullptr) {
      clearJavaException(env);
      ok = false;
    } else {
      writer.writeBytes(bytes, n);
      env->ReleaseByteArrayElements(array, bytes, JNI_ABORT);
    }
  }
  env->DeleteLocalRef(array);
  return ok;
}

bool JavaViewPayloads::writeNodePayloads(DataWriter& writer, const CallStackTree*, const AnnotationList& list) {
  std::vector<jint> marks;
  for (const Annotation& a : list) {
    if (a.flag != 0) {
      writer.writeByte(1);
      writer.writeInt(a.id);
    } else {
      marks.push_back(a.id);
    }
  }
  writer.writeByte(0);
  JNIEnv* env = writer.getEnv();
  if (env == nullptr) return false;
  bindProbeHandlerTreeMethods(env);
  jintArray ids = intArrayOf(env, marks);
  if (ids == nullptr) return false;
  jobject answer = env->CallStaticObjectMethod(annotationHandlerClass, getBytesMethod, writer.getContext(), ids);
  env->DeleteLocalRef(ids);
  return appendJavaByteArray(writer, env, answerOf(env, answer));
}

bool JavaViewPayloads::writeProbeTreeBytes(DataWriter& writer, const CallStackTree* node) {
  writer.writeByte(0);
  JNIEnv* env = writer.getEnv();
  if (env == nullptr) return false;
  bindProbeHandlerTreeMethods(env);
  jobject answer = env->CallStaticObjectMethod(annotationHandlerClass, getProbeTreeBytesMethod, writer.getContext(),
                                               static_cast<jlong>(rawId(node)));
  return appendJavaByteArray(writer, env, answerOf(env, answer));
}

JavaViewPayloads& javaViewPayloads() {
  static JavaViewPayloads payloads;  // stateless; never destroyed early
  return payloads;
}

void moveProbePayloads(const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs, bool flag, JNIEnv* env) {
  if (env == nullptr || pairs.empty()) return;
  bindProbeHandlerTreeMethods(env);
  std::vector<jint> sources;
  std::vector<jint> targets;
  for (const auto& p : pairs) {
    sources.push_back(p.first);
    targets.push_back(p.second);
  }
  jintArray from = intArrayOf(env, sources);
  jintArray to = from != nullptr ? intArrayOf(env, targets) : nullptr;
  if (to != nullptr) {
    env->CallStaticVoidMethod(annotationHandlerClass, moveAnnotationsMethod, from, to, static_cast<jboolean>(flag));
    clearJavaException(env);
    env->DeleteLocalRef(to);
  }
  if (from != nullptr) env->DeleteLocalRef(from);
}

void resetDifferentialDataTransfer(JNIEnv* env) {
  if (env == nullptr) return;
  bindProbeHandlerDataMethods(env);
  if (env->PushLocalFrame(500) != 0) {
    clearJavaException(env);
    return;
  }
  env->CallStaticVoidMethod(annotationHandlerClass, resetDifferentialMethod, getJavaThreadManagers(env));
  clearJavaException(env);
  env->PopLocalFrame(nullptr);
}

} // namespace mervolant

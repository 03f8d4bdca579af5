#include "instrument/HierarchyReports.h"

#include <cstring>
#include <string>

#include "core/LiveProfilingSession.h"
#include "core/LockMask.h"
#include "core/StartupState.h"
#include "instrument/ClassHierarchy.h"
#include "instrument/Retransformation.h"

namespace mervolant {

namespace {

struct JavaAsk {
  JNIEnv* env;
  jmethodID lookup;
  jmethodID add;
  jobject buffer;
  char* bytes;

  // The answer of lookup for the name (a local reference, or null).
  jobject ask(jobject target, const std::string& name) const {
    std::memcpy(bytes, name.data(), name.size());
    jobject answer = env->CallObjectMethod(target, lookup, buffer, jint(name.size()));
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      return nullptr;
    }
    return answer;
  }

  void tell(jobject answer, const std::string& first, const std::string* second) const {
    jstring a = env->NewStringUTF(first.c_str());
    jstring b = second != nullptr && a != nullptr ? env->NewStringUTF(second->c_str()) : nullptr;
    if (a != nullptr && (second == nullptr || b != nullptr)) {
      if (second == nullptr) {
        env->CallVoidMethod(answer, add, a);
      } else {
        env->CallVoidMethod(answer, add, a, b);
      }
    }
    env->ExceptionClear();
    if (b != nullptr) env->DeleteLocalRef(b);
    if (a != nullptr) env->DeleteLocalRef(a);
    env->DeleteLocalRef(answer);
  }
};

// Resolves the reflected methods and the buffer; false when one is missing.
// The usable name length is capped by the buffer's capacity.
bool prepare(JNIEnv* env, jobject lookup, jobject buffer, jint* maximumLength, jobject add, JavaAsk* out) {
  if (env == nullptr || lookup == nullptr || add == nullptr || buffer == nullptr || *maximumLength <= 0) return false;
  out->env = env;
  out->lookup = env->FromReflectedMethod(lookup);
  out->add = env->FromReflectedMethod(add);
  out->buffer = buffer;
  out->bytes = static_cast<char*>(env->GetDirectBufferAddress(buffer));
  jlong capacity = env->GetDirectBufferCapacity(buffer);
  if (env->ExceptionCheck()) env->ExceptionClear();
  if (out->lookup == nullptr || out->add == nullptr || out->bytes == nullptr || capacity <= 0) return false;
  if (capacity < *maximumLength) *maximumLength = jint(capacity);
  return true;
}

} // namespace

void reportSubclassNames(JNIEnv* env, jobject lookup, jobject target, jobject buffer, jint maximumLength,
                         jobject add) {
  JavaAsk java{};
  if (target == nullptr || !prepare(env, lookup, buffer, &maximumLength, add, &java)) return;
  std::vector<SubclassQuery> queries;
  gSession->lock(CLASS_LOCK, env);
  queries = collectSubclassQueries(maximumLength);
  gSession->unlock(CLASS_LOCK, env);
  for (const SubclassQuery& q : queries) {
    for (const std::string& candidate : q.candidates) {
      jobject answer = java.ask(target, candidate);
      if (answer != nullptr) {
        java.tell(answer, q.origin, nullptr);
        break;
      }
    }
  }
}

void reportAnnotatedClassNames(JNIEnv* env, jobject lookup, jobject methodTarget, jobject classTarget,
                               jobject inheritedTarget, jobject buffer, jint maximumLength, jobject add) {
  JavaAsk java{};
  if (!prepare(env, lookup, buffer, &maximumLength, add, &java)) return;
  std::vector<AnnotationQuery> queries;
  gSession->lock(CLASS_LOCK, env);
  queries = collectAnnotationQueries(maximumLength, inheritedTarget != nullptr);
  gSession->unlock(CLASS_LOCK, env);
  const jobject targets[3] = {methodTarget, classTarget, inheritedTarget};
  for (const AnnotationQuery& q : queries) {
    for (const AnnotationStep& step : q.steps) {
      jobject target = targets[step.target];
      if (target == nullptr) continue;
      jobject answer = java.ask(target, step.annotation);
      if (answer != nullptr) {
        java.tell(answer, q.origin, &step.holder);
        break;
      }
    }
  }
}

void resolvePendingClassRecords(JNIEnv* env, jclass klass, const char* className) {
  if (env == nullptr || className == nullptr) return;
  gSession->lock(CLASS_LOCK, env);
  bool retransform = !pendingHierarchyNodes().empty() && resolvePendingNodes(env, className);
  gSession->unlock(CLASS_LOCK, env);
  jvmtiEnv* ti = jvmti();
  if (retransform && klass != nullptr && ti != nullptr && gJvmti11 && !gRestrictedJvmti) retransformOneClass(ti, klass);
}

} // namespace mervolant

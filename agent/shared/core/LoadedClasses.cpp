#include "core/LoadedClasses.h"

namespace mervolant {

LoadedClasses::LoadedClasses(jvmtiEnv* ti, JNIEnv* env) : _env(env) {
  if (ti == nullptr || env == nullptr) return;
  if (env->PushLocalFrame(16) != JNI_OK) {
    env->ExceptionClear();
    return;
  }
  jint count = 0;
  jclass* classes = nullptr;
  if (ti->GetLoadedClasses(&count, &classes) == JVMTI_ERROR_NONE) {
    // Room for the references the JVM just made, until they are replaced.
    if (env->EnsureLocalCapacity(count + 16) != JNI_OK) env->ExceptionClear();
    _classes.reserve(std::size_t(count));
    for (jint i = 0; i < count; ++i) {
      _classes.push_back(static_cast<jclass>(env->NewGlobalRef(classes[i])));
      env->DeleteLocalRef(classes[i]);
    }
    ti->Deallocate(reinterpret_cast<unsigned char*>(classes));
    _ok = true;
  }
  env->PopLocalFrame(nullptr);
}

LoadedClasses::~LoadedClasses() {
  for (jclass c : _classes) {
    if (c != nullptr) _env->DeleteGlobalRef(c);
  }
}

void LoadedClasses::drop(jint i) {
  if (_classes[std::size_t(i)] != nullptr) _env->DeleteGlobalRef(_classes[std::size_t(i)]);
  _classes[std::size_t(i)] = nullptr;
}

} // namespace mervolant

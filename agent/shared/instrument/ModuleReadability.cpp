/*
 * Adds, through JVMTI, a read edge from each other module to the one holding the instrumentation
 * callee; below JNI version 9 it does nothing.
 */
#include "instrument/ModuleReadability.h"

#include "instrument/CpuInstrumentation.h"

namespace mervolant {

void grantCalleeReadability(jvmtiEnv* jvmti, JNIEnv* env) {
  if (jvmti == nullptr || env == nullptr || env->GetVersion() < JNI_VERSION_9) return;
  jclass callee = env->FindClass(kInstrumentationCallee);
  if (callee == nullptr) {
    env->ExceptionClear();
    return;
  }
  // GetAllModules makes one local reference per module of the VM.
  if (env->PushLocalFrame(4096) != JNI_OK) {
    env->ExceptionClear();
    env->DeleteLocalRef(callee);
    return;
  }
  jobject calleeModule = env->GetModule(callee);
  jint count = 0;
  jobject* modules = nullptr;
  if (calleeModule != nullptr && jvmti->GetAllModules(&count, &modules) == JVMTI_ERROR_NONE) {
    for (jint i = 0; i < count; ++i) {
      // The result is ignored, so one module that refuses the edge does not stop the rest.
      if (!env->IsSameObject(modules[i], calleeModule)) jvmti->AddModuleReads(modules[i], calleeModule);
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(modules));
  }
  // Clears anything a failed call left pending. Popping the frame drops all module references;
  // callee was found before the push and needs its own delete.
  env->ExceptionClear();
  env->PopLocalFrame(nullptr);
  env->DeleteLocalRef(callee);
}

} // namespace mervolant

// The natives of com.mervolant.agent.ModuleHelper: opening and exporting
// packages of named modules to the module of the agent's Java half.

#include "mervolant/NativeSupport.h"
#include "mervolant/Natives.h"

using namespace mervolant;

namespace {

enum class ModuleAccess { Opens, Exports };

void grantModuleAccess(JNIEnv* env, jclass caller, jclass target, jstring packageName, ModuleAccess access) {
  std::string package = javaStringUtf(env, packageName);
  jvmtiEnv* ti = jvmti();
  // Modules exist from JNI 9 on; errors are not reported.
  if (ti == nullptr || target == nullptr || package.empty() || env->GetVersion() < JNI_VERSION_9) {
    return;
  }
  jobject targetModule = env->GetModule(target);
  jobject callerModule = env->GetModule(caller);
  if (targetModule != nullptr && callerModule != nullptr) {
    if (access == ModuleAccess::Opens) {
      ti->AddModuleOpens(targetModule, package.c_str(), callerModule);
    } else {
      ti->AddModuleExports(targetModule, package.c_str(), callerModule);
    }
  }
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
  }
  if (targetModule != nullptr) {
    env->DeleteLocalRef(targetModule);
  }
  if (callerModule != nullptr) {
    env->DeleteLocalRef(callerModule);
  }
}

} // namespace

extern "C" {

JNIEXPORT void JNICALL Java_com_mervolant_agent_ModuleHelper_addOpens0(JNIEnv* env, jclass clazz, jclass target,
                                                                       jstring packageName) {
  grantModuleAccess(env, clazz, target, packageName, ModuleAccess::Opens);
}

JNIEXPORT void JNICALL Java_com_mervolant_agent_ModuleHelper_addExports0(JNIEnv* env, jclass clazz,
                                                                         jclass target, jstring packageName) {
  grantModuleAccess(env, clazz, target, packageName, ModuleAccess::Exports);
}

} // extern "C"

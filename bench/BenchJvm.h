#pragma once
// The JVM that benchmarks embed: one per process, with a class path and one
// more option.
#include <string>

#include <jni.h>

namespace mervolant {
namespace bench {

// The new JVM's environment for the calling thread (and the VM in *vm when
// asked), or null when it cannot be created.
inline JNIEnv* createJvm(const std::string& classPath, const char* option, JavaVM** vm = nullptr) {
  std::string path = "-Djava.class.path=" + classPath;
  JavaVMOption options[2];
  options[0].optionString = const_cast<char*>(path.c_str());
  options[1].optionString = const_cast<char*>(option);
  JavaVMInitArgs args;
  args.version = JNI_VERSION_10;
  args.nOptions = 2;
  args.options = options;
  args.ignoreUnrecognized = JNI_FALSE;
  JavaVM* created = nullptr;
  JNIEnv* env = nullptr;
  if (JNI_CreateJavaVM(&created, reinterpret_cast<void**>(&env), &args) != JNI_OK) return nullptr;
  if (vm != nullptr) *vm = created;
  return env;
}

} // namespace bench
} // namespace mervolant

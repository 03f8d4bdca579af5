#pragma once

#include <vector>

#include <jni.h>
#include <jvmti.h>

namespace mervolant {

// The loaded classes, held as global references until the end of the
// scope: a class-load hook that runs on this thread (during a
// retransformation, or a class load by a Java call) counts every local
// reference of its thread against its own small frame.
class LoadedClasses {
 public:
  LoadedClasses(jvmtiEnv* jvmti, JNIEnv* env);
  ~LoadedClasses();
  LoadedClasses(const LoadedClasses&) = delete;
  LoadedClasses& operator=(const LoadedClasses&) = delete;

  bool ok() const { return _ok; }
  jint count() const { return jint(_classes.size()); }
  jclass at(jint i) const { return _classes[std::size_t(i)]; }
  // Releases a class that is not kept.
  void drop(jint i);

 private:
  JNIEnv* _env;
  bool _ok = false;
  std::vector<jclass> _classes;
};

} // namespace mervolant

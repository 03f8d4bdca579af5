#pragma once

// Retransformation of loaded classes: the JVM hands each class's bytes to the
// class-load hook again, on the calling thread. Callers never hold CLASS_LOCK
// here (the hook takes it).

#include <cstdint>
#include <string>
#include <vector>

#include <jni.h>
#include <jvmti.h>

#include "core/LoadedClasses.h"

namespace mervolant {

class DataWriter;

// Classes go to the JVM in batches of this size.
constexpr std::int32_t kRetransformBatchSize = 100;
// Known free class-metadata space at or below this stops a retransformation.
constexpr std::int64_t kMinFreePermGen = 8388608;

// Progress records of a configuration in the reply of command 1.
enum ProgressRecord : int {
  PROGRESS_LOADED_CLASSES = 1,
  PROGRESS_CLASS_INDEX = 2,
  PROGRESS_TO_RETRANSFORM = 3,
  PROGRESS_RETRANSFORMED = 4,
  PROGRESS_RESULT = 5,
};
// A record with an int value, flushed at once.
void writeProgress(DataWriter* writer, ProgressRecord type, std::int32_t value);

// The JVM as a retransformation uses it.
class RetransformPort {
 public:
  virtual ~RetransformPort() = default;
  virtual jvmtiError retransform(jint count, const jclass* classes) = 0;
  // Free class-metadata bytes, -1 when unknown.
  virtual std::int64_t availablePermGen() = 0;
  virtual std::string signature(jclass clazz) = 0;
};

// The port over JVMTI and the Java half.
class JvmtiRetransformPort : public RetransformPort {
 public:
  JvmtiRetransformPort(jvmtiEnv* jvmti, JNIEnv* env) : _jvmti(jvmti), _env(env) {}
  jvmtiError retransform(jint count, const jclass* classes) override;
  std::int64_t availablePermGen() override;
  std::string signature(jclass clazz) override;

 private:
  jvmtiEnv* _jvmti;
  JNIEnv* _env;
};

// Set when a list of classes is first handed to the JVM (gClassesRetransformed).
// Hands the classes over in batches, each after the memory check; a refused
// batch is retried once class by class, where a refused class is reported
// and keeps its bytes; out of memory stops everything. True when every batch
// ran.
bool retransformClassList(RetransformPort& port, const std::vector<jclass>& classes, DataWriter* writer);
bool retransformClassList(JNIEnv* env, const std::vector<jclass>& classes, DataWriter* writer);

// The base classes the transformer hooks by name, at VM initialisation
// (atVmInit) or on attach (with the class loaders that declare loadClass).
bool isBaseClassByName(const char* internalName, bool atVmInit, bool firstAttachConfiguration);
void retransformBaseClasses(JNIEnv* env, bool atVmInit);

// The retransformation of one class (Agent.retransform); errors are printed
// with its signature. The caller holds no lock of the session.
void retransformOneClass(jvmtiEnv* env, jclass target);

// Agent.retransformClasses: the loaded classes with these names.
void retransformClassesByName(JNIEnv* env, jobjectArray classNames);

// The internal name of a class (signature without 'L' and ';'); false when
// the signature cannot be read.
bool internalClassName(jvmtiEnv* jvmti, jclass clazz, std::string* name);

} // namespace mervolant

#include "instrument/Retransformation.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "core/AgentOptions.h"
#include "core/JavaBridge.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/StartupState.h"
#include "cpu/InstrumentedCalls.h"
#include "core/ClassNameRules.h"
#include "instrument/ClassNameTests.h"
#include "instrument/ConfigurationUpdate.h"
#include "runtime/DataWriter.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

namespace {

constexpr std::uint32_t kSubsystem = DEBUG_INSTRUMENTATION;
constexpr jint kAccAbstract = 0x400;

void deallocate(jvmtiEnv* jvmti, void* p) {
  if (p != nullptr) jvmti->Deallocate(static_cast<unsigned char*>(p));
}

void clearException(JNIEnv* env) {
  if (env != nullptr && env->ExceptionCheck()) env->ExceptionClear();
}

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// One class at a time; false when the JVM ran out of memory.
bool retransformSeparately(RetransformPort& port, const jclass* classes, jint count) {
  for (jint i = 0; i < count; ++i) {
    jvmtiError err = port.retransform(1, classes + i);
    if (err == JVMTI_ERROR_OUT_OF_MEMORY) return false;
    if (err != JVMTI_ERROR_NONE) {
      MessageUtil::printMessage("ERROR: could not retransform class %s (%d).", port.signature(classes[i]).c_str(),
                                int(err));
    }
  }
  return true;
}

// All at once, then, after a refusal, once class by class; false on out of memory.
bool retransformBatch(RetransformPort& port, const jclass* classes, jint count) {
  if (count <= 0) return true;
  jvmtiError err = port.retransform(count, classes);
  if (err == JVMTI_ERROR_NONE) return true;
  if (err == JVMTI_ERROR_OUT_OF_MEMORY) return false;
  MessageUtil::printMessage("ERROR: could not retransform all classes (%d). Trying separately.", int(err));
  return retransformSeparately(port, classes, count);
}

// Whether the class declares a non-abstract loadClass(String) or
// loadClass(String, boolean).
bool declaresLoadClass(jvmtiEnv* jvmti, jclass clazz) {
  jint count = 0;
  jmethodID* methods = nullptr;
  if (jvmti->GetClassMethods(clazz, &count, &methods) != JVMTI_ERROR_NONE) return false;
  bool found = false;
  for (jint i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    char* signature = nullptr;
    jint modifiers = 0;
    if (jvmti->GetMethodName(methods[i], &name, &signature, nullptr) == JVMTI_ERROR_NONE &&
        jvmti->GetMethodModifiers(methods[i], &modifiers) == JVMTI_ERROR_NONE && (modifiers & kAccAbstract) == 0 &&
        name != nullptr && signature != nullptr && std::strcmp(name, "loadClass") == 0 &&
        (std::strcmp(signature, "(Ljava/lang/String;)Ljava/lang/Class;") == 0 ||
         std::strcmp(signature, "(Ljava/lang/String;Z)Ljava/lang/Class;") == 0)) {
      found = true;
    }
    deallocate(jvmti, name);
    deallocate(jvmti, signature);
  }
  deallocate(jvmti, methods);
  return found;
}

} // namespace

void writeProgress(DataWriter* writer, ProgressRecord type, std::int32_t value) {
  if (writer == nullptr) return;
  writer->writeByte(type);
  writer->writeInt(value);
  writer->flush();
}

jvmtiError JvmtiRetransformPort::retransform(jint count, const jclass* classes) {
  return _jvmti->RetransformClasses(count, classes);
}

std::int64_t JvmtiRetransformPort::availablePermGen() {
  if (_env == nullptr) return -1;
  resolveSessionJavaIds(_env);
  if (agentClassSession == nullptr || getAvailablePermGenMethod == nullptr) return -1;
  jlong free = _env->CallStaticLongMethod(agentClassSession, getAvailablePermGenMethod);
  if (_env->ExceptionCheck()) {
    _env->ExceptionClear();
    return -1;
  }
  return free;
}

std::string JvmtiRetransformPort::signature(jclass clazz) {
  char* signature = nullptr;
  std::string text;
  if (_jvmti->GetClassSignature(clazz, &signature, nullptr) == JVMTI_ERROR_NONE && signature != nullptr) text = signature;
  deallocate(_jvmti, signature);
  return text;
}

bool retransformClassList(RetransformPort& port, const std::vector<jclass>& classes, DataWriter* writer) {
  const std::int32_t count = std::int32_t(classes.size());
  writeProgress(writer, PROGRESS_TO_RETRANSFORM, count);
  MessageUtil::debug(kSubsystem, 1, "retrans %d\n", int(count));
  MessageUtil::printMessage("Retransforming %d class files.", int(count));
  gClassesRetransformed.store(true, std::memory_order_relaxed);
  bool result = true;
  // count / 100 + 1 batches: a last empty batch reports the progress only.
  const std::int32_t batches = count / kRetransformBatchSize + 1;
  for (std::int32_t b = 0; b < batches; ++b) {
    const std::int32_t start = b * kRetransformBatchSize;
    const std::int32_t size = std::min(kRetransformBatchSize, count - start);
    if (size > 0) {
      std::int64_t free = port.availablePermGen();
      if (free != -1 && free <= kMinFreePermGen) {
        result = false;
        break;
      }
      if (!retransformBatch(port, classes.data() + start, size)) {
        result = false;
        break;
      }
    }
    writeProgress(writer, PROGRESS_RETRANSFORMED, start + std::max(size, 0));
  }
  MessageUtil::debug(kSubsystem, 1, "retrans done %d\n", result ? 1 : 0);
  return result;
}

bool retransformClassList(JNIEnv* env, const std::vector<jclass>& classes, DataWriter* writer) {
  JvmtiRetransformPort port(jvmti(), env);
  return retransformClassList(port, classes, writer);
}

bool internalClassName(jvmtiEnv* ti, jclass clazz, std::string* name) {
  char* signature = nullptr;
  if (ti->GetClassSignature(clazz, &signature, nullptr) != JVMTI_ERROR_NONE || signature == nullptr) {
    deallocate(ti, signature);
    return false;
  }
  std::string s(signature);
  deallocate(ti, signature);
  if (s.size() >= 2 && s.front() == 'L' && s.back() == ';') s = s.substr(1, s.size() - 2);
  *name = std::move(s);
  return true;
}

bool isBaseClassByName(const char* name, bool atVmInit, bool firstAttachConfiguration) {
  if (!atVmInit && !firstAttachConfiguration) return false;
  static const char* const kAlways[] = {"java/lang/Thread", "java/lang/Object", "java/io/ObjectStreamClass",
                                        "java/util/concurrent/locks/LockSupport"};
  static const char* const kAtVmInit[] = {"java/io/FileOutputStream", "java/io/FileInputStream",
                                          "java/io/RandomAccessFile", "sun/nio/ch/FileChannelImpl"};
  for (const char* n : kAlways) {
    if (std::strcmp(name, n) == 0) return true;
  }
  if (atVmInit) {
    for (const char* n : kAtVmInit) {
      if (std::strcmp(name, n) == 0) return true;
    }
  }
  return isNetIOClass(name);
}

void retransformBaseClasses(JNIEnv* env, bool atVmInit) {
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr || env == nullptr) return;
  std::vector<jclass> selected;
  {
    LoadedClasses loaded(ti, env);
    jclass classLoader = loaded.ok() ? env->FindClass("java/lang/ClassLoader") : nullptr;
    clearException(env);
    if (loaded.ok()) {
      const bool firstAttach = gAttached && gFirstConfiguration.load();
      for (jint i = 0; i < loaded.count(); ++i) {
        jclass c = loaded.at(i);
        jlong tag = 0;
        if (ti->GetTag(c, &tag) == JVMTI_ERROR_NONE && tag == 0) getClassData(c, env, false, true, nullptr);
        jboolean modifiable = JNI_FALSE;
        std::string name;
        bool keep = false;
        if (ti->IsModifiableClass(c, &modifiable) == JVMTI_ERROR_NONE && modifiable && internalClassName(ti, c, &name)) {
          MessageUtil::debug(kSubsystem, 3, "base check %s\n", name.c_str());
          const char* n = name.c_str();
          keep = isBaseClassByName(n, atVmInit, firstAttach);
          if (!keep && !atVmInit && classLoader != nullptr && !isLambdaOrInvokeClass(n) && !startsWith(n, "java") &&
              !startsWith(n, "jdk/") && !startsWith(n, "sun/misc") && env->IsAssignableFrom(c, classLoader)) {
            keep = declaresLoadClass(ti, c);
          }
        }
        if (keep) {
          selected.push_back(c);
        } else {
          loaded.drop(i);
        }
      }
      MessageUtil::printMessage("Retransforming %d base class files.", int(selected.size()));
      JvmtiRetransformPort port(ti, env);
      retransformBatch(port, selected.data(), jint(selected.size()));
    }
    if (classLoader != nullptr) env->DeleteLocalRef(classLoader);
  }
  MessageUtil::printMessage("Base classes instrumented.");
}

void retransformOneClass(jvmtiEnv* env, jclass target) {
  jvmtiError error = env->RetransformClasses(1, &target);
  if (error == JVMTI_ERROR_NONE) {
    return;
  }
  char* signature = nullptr;
  if (env->GetClassSignature(target, &signature, nullptr) != JVMTI_ERROR_NONE) {
    signature = nullptr;
  }
  MessageUtil::printMessage("ERROR: could not retransform class %s (%d).", signature != nullptr ? signature : "?",
                            static_cast<int>(error));
  if (signature != nullptr) {
    env->Deallocate(reinterpret_cast<unsigned char*>(signature));
  }
}

void retransformClassesByName(JNIEnv* env, jobjectArray classNames) {
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr || env == nullptr || classNames == nullptr || !gJvmti11 || gRestrictedJvmti) return;
  std::set<std::string> wanted;
  jsize n = env->GetArrayLength(classNames);
  for (jsize i = 0; i < n; ++i) {
    auto s = static_cast<jstring>(env->GetObjectArrayElement(classNames, i));
    if (s == nullptr) {
      clearException(env);
      continue;
    }
    const char* chars = env->GetStringUTFChars(s, nullptr);
    if (chars != nullptr) {
      std::string name(chars);
      env->ReleaseStringUTFChars(s, chars);
      for (char& c : name) {
        if (c == '.') c = '/';
      }
      wanted.insert(std::move(name));
    }
    clearException(env);
    env->DeleteLocalRef(s);
  }
  LoadedClasses loaded(ti, env);
  if (!loaded.ok()) {
    MessageUtil::printMessage("ERROR: could not get loaded classes.");
    return;
  }
  std::vector<jclass> list;
  for (jint i = 0; i < loaded.count(); ++i) {
    jclass c = loaded.at(i);
    jboolean modifiable = JNI_FALSE;
    jboolean isInterface = JNI_TRUE;
    std::string name;
    bool keep = false;
    if (ti->IsModifiableClass(c, &modifiable) == JVMTI_ERROR_NONE && modifiable &&
        ti->IsInterface(c, &isInterface) == JVMTI_ERROR_NONE && !isInterface && internalClassName(ti, c, &name)) {
      MessageUtil::debug(kSubsystem, 2, "existing check2 %s\n", name.c_str());
      if (!isLambdaOrInvokeClass(name.c_str()) && wanted.count(name) != 0) {
        MessageUtil::debug(kSubsystem, 2, "retransforming %s\n", name.c_str());
        keep = true;
      }
    }
    if (keep) {
      list.push_back(c);
    } else {
      loaded.drop(i);
    }
  }
  retransformClassList(env, list, nullptr);
}

} // namespace mervolant

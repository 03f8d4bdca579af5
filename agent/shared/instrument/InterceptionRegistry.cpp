#include "instrument/InterceptionRegistry.h"

#include <cstring>
#include <map>
#include <string>

#include "core/AgentOptions.h"
#include "core/LiveProfilingSession.h"
#include "core/LockMask.h"
#include "instrument/AnnotationInstrumentation.h"
#include "instrument/ClassHierarchy.h"
#include "instrument/ClassHierarchyNode.h"
#include "runtime/MethodKey.h"
#include "runtime/MessageUtil.h"
#include "runtime/String.h"
#include "tessaformc/structures/ClassFile_tf.h"

namespace mervolant {

namespace {

// Never destroyed: class loads may run while the process ends.
MethodKeyHashtable<InterceptionList*>& gInterceptionMap = *new MethodKeyHashtable<InterceptionList*>();
StringHashtable<InterceptionList*>& gClassInterceptionMap = *new StringHashtable<InterceptionList*>();
bool gBuiltinsRegistered = false;

// The Java half's handles, set by its first registration.
jclass gInterceptionCalleeClass = nullptr;
jmethodID gInterceptionMatchMethod = nullptr;
jmethodID gInterceptionMethodsMethod = nullptr;

struct BuiltinRow {
  const char* name;
  const char* signature;
  std::int32_t id;
  std::uint32_t flags;
  const char* target;
  const char* calleeClass;
  const char* calleeMethod;
  std::int32_t enterPosition;  // -1: none
  std::int32_t exitPosition;   // -1: none
};

const BuiltinRow kBuiltins[] = {
#include "instrument/BuiltinInterceptions.inc"
};

// A lookup key over the caller's strings (the registry holds CLASS_LOCK, and
// the key is on the caller's stack, so nested lookups do not share it).
MethodKey probeKey(const char* name, std::int32_t nameLength, const char* signature, std::int32_t signatureLength) {
  MethodKey key;
  key.name = name;
  key.nameLength = nameLength;
  key.signature = signature;
  key.signatureLength = signatureLength;
  return key;
}

MethodKey probeKey(const char* name, const char* signature) {
  return probeKey(name, std::int32_t(std::strlen(name)), signature, std::int32_t(std::strlen(signature)));
}

InterceptionList* listOf(const char* name, const char* signature) {
  MethodKey key = probeKey(name, signature);
  return gInterceptionMap.get(&key);
}

bool builtInRecord(const Interception* i) {
  return (i->flags & INTERCEPT_JAVA) == 0 && i->id != -7 && i->id < 10000;
}

using ProbeIdMap = std::map<std::int32_t, const char*>;  // "" for a certain match

int collectClassInterceptions(int flags, ProbeIdMap* probeIds, ClassHierarchyNode* node, const char* className,
                              InterceptionList* list, std::vector<const char*>* pendingNames) {
  if (list == nullptr) return flags;
  for (const Interception* i : *list) {
    bool probeGoverned = false;
    const char* pending = nullptr;
    bool match = i->matches(node, className, &probeGoverned, &pending);
    if (match) {
      if (pending != nullptr) {
        pendingNames->push_back(pending);
      } else {
        flags |= (i->flags & INTERCEPT_OUTER) != 0 ? 2 : 1;
      }
    }
    if (probeGoverned && i->id < 0) {
      const char* value = pending != nullptr ? pending : "";
      auto it = probeIds->find(i->id);
      if (it == probeIds->end()) {
        (*probeIds)[i->id] = value;
      } else if (pending == nullptr && it->second[0] != '\0') {
        it->second = "";
      }
    }
  }
  return flags;
}

bool findMethodInterceptions(InterceptionList* list, ClassHierarchyNode* node, const char* className,
                             std::set<std::int32_t>* inactiveIds) {
  if (list == nullptr) return false;
  for (const Interception* i : *list) {
    if ((i->flags & INTERCEPT_NO_UPDATE_CHECK) != 0) continue;
    bool probeGoverned = false;
    const char* pending = nullptr;
    if (i->matches(node, className, &probeGoverned, &pending)) return true;
    if (probeGoverned && inactiveIds != nullptr) inactiveIds->insert(i->id);
  }
  return false;
}

} // namespace

MethodKeyHashtable<InterceptionList*>& interceptionMap() { return gInterceptionMap; }
StringHashtable<InterceptionList*>& classInterceptionMap() { return gClassInterceptionMap; }

InterceptionList* findInterceptionList(tessaform::MethodInfo* method, bool anyDescriptor) {
  const char* name = reinterpret_cast<const char*>(method->getName());
  if (name == nullptr) return nullptr;
  const char* signature = anyDescriptor ? "*" : reinterpret_cast<const char*>(method->getDescriptor());
  if (signature == nullptr) return nullptr;
  MethodKey key = probeKey(name, method->getNameLength(), signature,
                           anyDescriptor ? 1 : method->getDescriptorLength());
  return gInterceptionMap.get(&key);
}

void registerBuiltinInterceptions() {
  if (gBuiltinsRegistered) return;
  gBuiltinsRegistered = true;
  bool threadNames = gAgentOptions.recordThreadNameChanges;
  for (std::size_t r = 0; r < sizeof kBuiltins / sizeof kBuiltins[0]; ++r) {
    const BuiltinRow& row = kBuiltins[r];
    if (r < 2 && !threadNames) continue;
    std::int32_t enter[1] = {row.enterPosition};
    std::int32_t exit[1] = {row.exitPosition};
    registerInterception(row.target, row.name, row.signature, row.id, row.flags, row.calleeClass, row.calleeMethod,
                         enter, row.enterPosition >= 0 ? 1 : 0, exit, row.exitPosition >= 0 ? 1 : 0, nullptr);
  }
}

void registerInterception(const char* targetClass, const char* methodName, const char* signature, std::int32_t id,
                          std::uint32_t flags, const char* calleeClass, const char* calleeMethod,
                          const std::int32_t* enterArgs, std::int32_t enterArgCount, const std::int32_t* exitArgs,
                          std::int32_t exitArgCount, MethodKeySet* methodKeys) {
  registerBuiltinInterceptions();
  if (targetClass != nullptr && targetClass[0] == '\0') targetClass = nullptr;
  if (methodName != nullptr && signature != nullptr) {
    MethodKey key = probeKey(methodName, signature);
    InterceptionList* list = gInterceptionMap.get(&key);
    if (list == nullptr) {
      list = new InterceptionList();
      gInterceptionMap.put(createMethodKey(methodName, signature), list);
    }
    list->push_back(new Interception(id, flags, targetClass, calleeClass, calleeMethod, enterArgs, enterArgCount,
                                     exitArgs, exitArgCount, methodKeys));
    return;
  }
  if (targetClass != nullptr) {
    String key(targetClass, std::int32_t(std::strlen(targetClass)));
    InterceptionList* list = gClassInterceptionMap.get(&key);
    if (list == nullptr) {
      list = new InterceptionList();
      char* name = copyCString(targetClass);
      gClassInterceptionMap.put(String::create(name, std::int32_t(std::strlen(name))), list);
    }
    list->push_back(new Interception(id, flags, nullptr, calleeClass, calleeMethod, enterArgs, enterArgCount,
                                     exitArgs, exitArgCount, methodKeys));
    return;
  }
  delete methodKeys;
}

void clearInterceptions() {
  // Class-level records that the Java half registered as built in stay, like
  // the method-level ones: their probes survive a new configuration.
  auto dropReplaced = [](InterceptionList* list) {
    std::size_t kept = 0;
    for (Interception* i : *list) {
      if (builtInRecord(i)) {
        (*list)[kept++] = i;
      } else {
        delete i;
      }
    }
    list->resize(kept);
  };
  for (auto en = gInterceptionMap.enumerator(); en.hasMoreElements();) dropReplaced(en.nextElement()->value);
  for (auto en = gClassInterceptionMap.enumerator(); en.hasMoreElements();) dropReplaced(en.nextElement()->value);
}

int matchInterceptions(JNIEnv* env, ClassHierarchyNode* node, const char* className,
                       std::vector<ProbeIdRecord>* probeIds, std::vector<const char*>* pendingNames,
                       tessaform::ClassFile* classFile, bool isInterface, AnnotationMatches* annotationMatches,
                       InterceptionMatches* interceptionMatches, bool* methodAnnotationFlag) {
  registerBuiltinInterceptions();
  AnnotationNameHashtable<InterceptionAnnotation*>& annotationMap = interceptionAnnotationMap();
  bool annotations = !isInterface && annotationMap.count() != 0;
  bool jdkOrAgent = node == nullptr || isJdkOrAgentClass(node);
  if (!jdkOrAgent && (annotations || gClassInterceptionMap.count() != 0)) {
    collectInterceptedMethods(node, env, classFile, annotations ? &annotationMap : nullptr, &gClassInterceptionMap,
                              annotationMatches, interceptionMatches);
  }
  if (isInterface) return 0;
  bool localFlag = false;
  bool* flag = methodAnnotationFlag != nullptr ? methodAnnotationFlag : &localFlag;
  std::vector<InterceptionAnnotation*> seen;
  ProbeIdMap ids;
  int flags = 0;
  for (tessaform::MethodInfo* method : classFile->methods) {
    if ((method->access_flags & 0x400) != 0) continue;
    if (!jdkOrAgent && !*flag && annotations) scanMethodAnnotations(env, method, className, &seen, flag);
    // Looked up over the class file's own bytes: nothing is copied per method.
    flags = collectClassInterceptions(flags, &ids, node, className, findInterceptionList(method, false), pendingNames);
    flags = collectClassInterceptions(flags, &ids, node, className, findInterceptionList(method, true), pendingNames);
  }
  for (const auto& e : ids) probeIds->push_back(ProbeIdRecord{e.first, e.second[0] == '\0' ? nullptr : e.second});
  if (node != nullptr && (!seen.empty() || node->methodAnnotations != nullptr)) setMethodAnnotations(node, seen);
  return flags;
}

bool hasInterception(ClassHierarchyNode* node, const char* className, const char* methodName, const char* signature,
                     std::set<std::int32_t>* inactiveIds) {
  registerBuiltinInterceptions();
  return findMethodInterceptions(listOf(methodName, signature), node, className, inactiveIds) ||
         findMethodInterceptions(listOf(methodName, "*"), node, className, inactiveIds);
}

bool askInterceptionMatch(JNIEnv* env, std::int32_t id, const char* className) {
  if (gInterceptionCalleeClass == nullptr || env == nullptr) return false;
  jstring name = env->NewStringUTF(className);
  if (name == nullptr) {
    env->ExceptionClear();
    return false;
  }
  jboolean answer = env->CallStaticBooleanMethod(gInterceptionCalleeClass, gInterceptionMatchMethod, jint(id), name);
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    answer = JNI_FALSE;
  }
  env->DeleteLocalRef(name);
  return answer == JNI_TRUE;
}

namespace {

// A Java string field as a new C string (null for null); exceptions cleared.
char* stringField(JNIEnv* env, jobject object, jfieldID field) {
  auto value = static_cast<jstring>(env->GetObjectField(object, field));
  if (value == nullptr) {
    env->ExceptionClear();
    return nullptr;
  }
  const char* chars = env->GetStringUTFChars(value, nullptr);
  char* copy = chars != nullptr ? copyCString(chars) : nullptr;
  if (chars != nullptr) env->ReleaseStringUTFChars(value, chars);
  env->ExceptionClear();
  env->DeleteLocalRef(value);
  return copy;
}

std::vector<std::int32_t> intArrayField(JNIEnv* env, jobject object, jfieldID field, bool* present) {
  std::vector<std::int32_t> out;
  auto array = static_cast<jintArray>(env->GetObjectField(object, field));
  *present = array != nullptr;
  if (array == nullptr) {
    env->ExceptionClear();
    return out;
  }
  jsize n = env->GetArrayLength(array);
  out.resize(std::size_t(n));
  if (n > 0) env->GetIntArrayRegion(array, 0, n, out.data());
  env->ExceptionClear();
  env->DeleteLocalRef(array);
  return out;
}

MethodKeySet* readMethodKeys(JNIEnv* env, jobjectArray array, jfieldID nameField, jfieldID signatureField) {
  if (array == nullptr) return nullptr;
  auto* keys = new MethodKeySet();
  jsize n = env->GetArrayLength(array);
  for (jsize i = 0; i < n; ++i) {
    jobject element = env->GetObjectArrayElement(array, i);
    if (element == nullptr) {
      env->ExceptionClear();
      continue;
    }
    char* name = stringField(env, element, nameField);
    char* signature = stringField(env, element, signatureField);
    if (name != nullptr && signature != nullptr) {
      MethodKey* key = createMethodKey(name, signature);
      if (keys->containsKey(key)) {
        destroyMethodKey(key);
      } else {
        keys->put(key, key);
      }
    }
    delete[] name;
    delete[] signature;
    env->DeleteLocalRef(element);
  }
  return keys;
}

} // namespace

bool reflectedFieldIds(JNIEnv* env, jobject const* fields, int count, jfieldID* ids) {
  for (int i = 0; i < count; ++i) {
    ids[i] = fields[i] != nullptr ? env->FromReflectedField(fields[i]) : nullptr;
    if (ids[i] == nullptr) {
      env->ExceptionClear();
      return false;
    }
  }
  return true;
}

void registerJavaInterceptions(JNIEnv* env, bool builtIn, jobjectArray descriptors, jobject const fields[9],
                               jclass calleeClass, jobject methodsMethod, jobject matchMethod) {
  jfieldID ids[9];
  if (!reflectedFieldIds(env, fields, 9, ids)) return;
  gSession->lock(CLASS_LOCK, env);
  if (gInterceptionCalleeClass == nullptr && calleeClass != nullptr && methodsMethod != nullptr &&
      matchMethod != nullptr) {
    gInterceptionMatchMethod = env->FromReflectedMethod(matchMethod);
    gInterceptionMethodsMethod = env->FromReflectedMethod(methodsMethod);
    gInterceptionCalleeClass = static_cast<jclass>(env->NewGlobalRef(calleeClass));
    env->ExceptionClear();
  }
  jsize n = descriptors != nullptr ? env->GetArrayLength(descriptors) : 0;
  for (jsize d = 0; d < n; ++d) {
    jobject element = env->GetObjectArrayElement(descriptors, d);
    if (element == nullptr) {
      env->ExceptionClear();
      continue;
    }
    char* target = stringField(env, element, ids[0]);
    char* name = stringField(env, element, ids[1]);
    char* signature = stringField(env, element, ids[2]);
    bool hasEnter = false;
    bool hasExit = false;
    std::vector<std::int32_t> enter = intArrayField(env, element, ids[3], &hasEnter);
    std::vector<std::int32_t> exit = intArrayField(env, element, ids[4], &hasExit);
    char* calleeName = stringField(env, element, ids[5]);
    char* calleeMethod = stringField(env, element, ids[6]);
    jint flags = env->GetIntField(element, ids[7]);
    jint id = env->GetIntField(element, ids[8]);
    env->ExceptionClear();
    MethodKeySet* keys = nullptr;
    if (gInterceptionCalleeClass != nullptr && gInterceptionMethodsMethod != nullptr) {
      auto covered = static_cast<jobjectArray>(
          env->CallStaticObjectMethod(gInterceptionCalleeClass, gInterceptionMethodsMethod, element));
      if (env->ExceptionCheck()) {
        env->ExceptionClear();
        covered = nullptr;
      }
      keys = readMethodKeys(env, covered, ids[1], ids[2]);
      if (covered != nullptr) env->DeleteLocalRef(covered);
    }
    std::uint32_t allFlags = std::uint32_t(flags) | (builtIn ? 0u : std::uint32_t(INTERCEPT_JAVA));
    // An empty Java array means "no parameters", a null one "all of them";
    // an empty vector's data() may be null, so empty lists get a dummy.
    static const std::int32_t kNoPositions[1] = {0};
    registerInterception(target, name, signature, id, allFlags, calleeName, calleeMethod,
                         hasEnter ? (enter.empty() ? kNoPositions : enter.data()) : nullptr,
                         std::int32_t(enter.size()), hasExit ? (exit.empty() ? kNoPositions : exit.data()) : nullptr,
                         std::int32_t(exit.size()), keys);
    delete[] target;
    delete[] name;
    delete[] signature;
    delete[] calleeName;
    delete[] calleeMethod;
    env->DeleteLocalRef(element);
  }
  gSession->unlock(CLASS_LOCK, env);
  MessageUtil::debug(2, 2, "java interception methods registered\n");
}

} // namespace mervolant

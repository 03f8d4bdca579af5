#include "core/LiveClassProfilingSession.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <jvmti.h>

#include "core/ClassData.h"
#include "core/ClassMethodIndex.h"
#include "core/LiveProfilingSession.h"
#include "core/LoadedClasses.h"
#include "core/LockMask.h"
#include "core/MethodDesc.h"
#include "core/SessionLock.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "core/UpwardCalls.h"
#include "core/ClassNameRules.h"
#include "runtime/Clock.h"
#include "runtime/DataWriter.h"
#include "runtime/FatalAssert.h"
#include "runtime/Hashtable.h"
#include "runtime/IntHashSet.h"
#include "runtime/MessageUtil.h"
#include "runtime/PublishedLongTable.h"
#include "runtime/String.h"

namespace mervolant {

std::atomic<LiveClassProfilingSession*> gClassSession{nullptr};
std::atomic<std::uint64_t> gTagCounter{10};
std::atomic<MethodDesc*> gThreadSleepMethod{nullptr};
std::atomic<MethodDesc*> gObjectWaitMethod{nullptr};
std::atomic<MethodDesc*> gObjectInitMethod{nullptr};

namespace {

const char kDefaultPackage[] = "[default package]";

struct PseudoClassName {
  const char* name;
  std::uint32_t kind;
};

// In registration order.
const PseudoClassName kPseudoClasses[7] = {
    {"_mervolant_annotation_class", CLASS_KIND_ANNOTATION},
    {"_mervolant_split_filtered", CLASS_KIND_SPLIT_FILTERED},
    {"_mervolant_split_unfiltered", CLASS_KIND_SPLIT_UNFILTERED},
    {"_mervolant_split_script", CLASS_KIND_SPLIT_SCRIPT},
    {"_mervolant_cumul_class", CLASS_KIND_CUMULATED},
    {"_mervolant_unrecorded_class", CLASS_KIND_UNRECORDED},
    {"_mervolant_filtered_class", CLASS_KIND_FILTERED},
};

// The registry's tables: built once, never destroyed (JVMTI callbacks may
// still run while the process exits). The two tables read without a lock
// have their final size from the start.
struct Registry {
  StringHashtable<ClassData*> classDataMap;
  PublishedLongTable<ClassData*> classTagMap{100000};
  PublishedLongTable<MethodDesc*> methodIdMap{200000};
  StringHashtable<MethodDesc*> packageMap;
  std::vector<std::pair<std::string, int>> pendingComponentKinds;
  jclass objectClass = nullptr;
  jmethodID getClassMethod = nullptr;
};

Registry& registry() {
  static Registry* const r = new Registry();
  return *r;
}

ProfilingSession* sessionOf(LiveClassProfilingSession* part) { return part != nullptr ? part->session() : nullptr; }

void deallocate(jvmtiEnv* ti, void* p) {
  if (p != nullptr) ti->Deallocate(static_cast<unsigned char*>(p));
}

// Field loading runs inside a local frame of 32 references.
void loadFieldsInFrame(ClassData* record, jclass clazz, JNIEnv* env, std::uint64_t tag) {
  if (env->PushLocalFrame(32) != JNI_OK) {
    env->ExceptionClear();
    return;
  }
  record->loadFields(clazz, env, tag);
  env->PopLocalFrame(nullptr);
}

// The whole rest of a name after "lambda$<name>$" as a number, or -1.
std::int32_t lambdaSuffix(const char* name) {
  if (std::strlen(name) <= 7 || std::strncmp(name, "lambda$", 7) != 0) return -1;
  const char* dollar = std::strchr(name + 7, '$');
  if (dollar == nullptr || dollar[1] == '\0') return -1;
  std::int64_t n = 0;
  for (const char* p = dollar + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    n = n * 10 + (*p - '0');
    if (n > 0x7fffffff) return -1;
  }
  return static_cast<std::int32_t>(n);
}

void writeInstrumentationState(DataWriter* w, bool lineNumbers, bool componentDetection,
                               const std::vector<char*>& filters, const MethodSpecSet& ignored) {
  w->writeByte(1);
  w->writeByte(lineNumbers ? 1 : 0);
  w->writeByte(componentDetection ? 1 : 0);
  w->writeInt(static_cast<std::int32_t>(filters.size()));
  for (const char* f : filters) w->writeString(f);
  auto e = ignored.enumerator();
  while (auto* entry = e.nextElement()) {
    const MethodSpec* spec = entry->value;
    if (spec == nullptr) continue;
    w->writeByte(1);
    w->writeString(spec->className, spec->classNameLength);
    w->writeString(spec->name, spec->nameLength);
    w->writeString(spec->signature, spec->signatureLength);
  }
  w->writeByte(0);
}

} // namespace

LiveClassProfilingSession::LiveClassProfilingSession(LiveProfilingSession* owner) : ClassProfilingSession(owner) {
  gClassSession.store(this, std::memory_order_release);
  registry();
  for (int i = 0; i < 7; ++i) {
    _pseudoClasses[i] = new ClassData(kPseudoClasses[i].name, static_cast<int>(kPseudoClasses[i].kind));
    addClass(_pseudoClasses[i]);
  }
  createMergedNodeMethods(pseudoClass(CLASS_KIND_ANNOTATION), pseudoClass(CLASS_KIND_SPLIT_FILTERED),
                          pseudoClass(CLASS_KIND_SPLIT_UNFILTERED), pseudoClass(CLASS_KIND_SPLIT_SCRIPT),
                          pseudoClass(CLASS_KIND_UNRECORDED), pseudoClass(CLASS_KIND_FILTERED));
}

LiveProfilingSession* LiveClassProfilingSession::liveSession() const {
  return static_cast<LiveProfilingSession*>(_session);
}

ClassData* LiveClassProfilingSession::pseudoClass(std::uint32_t kind) const {
  for (int i = 0; i < 7; ++i) {
    if (kPseudoClasses[i].kind == kind) return _pseudoClasses[i];
  }
  return nullptr;
}

void LiveClassProfilingSession::addClass(ClassData* record) {
  SessionLock hold(_session, CLASS_LOCK, nullptr);
  ClassProfilingSession::addClass(record);
  record->_registrationTime = static_cast<std::uint32_t>(currentTimeMicros() / 1000);
  if (record->_kind >= CLASS_KIND_FIRST_PSEUDO || record->_name == nullptr) return;
  auto* node = new MethodDesc(pseudoClass(CLASS_KIND_CUMULATED), record->_name,
                              static_cast<int>(std::strlen(record->_name)), this, record->_name);
  node->_viewFilterState = static_cast<std::uint8_t>(record->_viewFilterState);
  record->_classNode = node;
  addMethod(node);
  record->_packageNode = getPackageMethodDesc(record);
}

void LiveClassProfilingSession::addMethod(MethodDesc* method) {
  ClassProfilingSession::addMethod(method);
  if (method == nullptr || method->_class == nullptr || method->_class->_name == nullptr) return;
  if (gThreadSleepMethod.load(std::memory_order_relaxed) != nullptr &&
      gObjectWaitMethod.load(std::memory_order_relaxed) != nullptr &&
      gObjectInitMethod.load(std::memory_order_relaxed) != nullptr) {
    return;
  }
  const char* owner = method->_class->_name;
  const char* name = method->_name;
  const char* signature = method->_signature;
  if (std::strcmp(owner, "java.lang.Thread") == 0 && std::strcmp(name, "sleep") == 0 &&
      std::strcmp(signature, "(J)V") == 0) {
    gThreadSleepMethod.store(method, std::memory_order_release);
  } else if (std::strcmp(owner, "java.lang.Object") == 0 && std::strcmp(name, "wait") == 0 &&
             std::strcmp(signature, "(J)V") == 0) {
    gObjectWaitMethod.store(method, std::memory_order_release);
  } else if (std::strcmp(owner, "java.lang.Object") == 0 && std::strcmp(name, "<init>") == 0) {
    gObjectInitMethod.store(method, std::memory_order_release);
  }
}

MethodDesc* getPackageMethodDesc(ClassData* record) {
  LiveClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
  if (part == nullptr || record == nullptr || record->_name == nullptr) return nullptr;
  const char* name = record->_name;
  const char* dot = std::strrchr(name, '.');
  const char* packageName = dot != nullptr ? name : kDefaultPackage;
  int length = dot != nullptr ? static_cast<int>(dot - name) : static_cast<int>(sizeof kDefaultPackage - 1);
  SessionLock hold(part->session(), CLASS_LOCK, nullptr);
  String probe(packageName, length);
  MethodDesc* node = registry().packageMap.get(&probe);
  if (node != nullptr) return node;
  std::string copy(packageName, static_cast<std::size_t>(length));
  node = new MethodDesc(part->pseudoClass(CLASS_KIND_CUMULATED), copy.c_str(), length, part, copy.c_str());
  node->_viewFilterState = static_cast<std::uint8_t>(part->getClassFilterState(node->_name));
  part->addMethod(node);
  registry().packageMap.put(String::create(node->_name, length), node);
  return node;
}

ClassData* findClassDataByTag(std::uint64_t tag) {
  return tag != 0 ? registry().classTagMap.get(static_cast<std::int64_t>(tag)) : nullptr;
}

void registerClassTag(std::uint64_t tag, ClassData* record) {
  MV_ASSERT_NOT_NULL(record);
  registry().classTagMap.putIfAbsent(static_cast<std::int64_t>(tag), record);
}

MethodDesc* registerMethodId(jmethodID method, MethodDesc* record) {
  MV_ASSERT_NOT_NULL(record);
  return registry().methodIdMap.putIfAbsent(static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(method)), record);
}

ClassData* findOrCreateClassData(const char* name, int length, bool create) {
  if (name == nullptr) return nullptr;
  String probe(name, length);
  ClassData* record = registry().classDataMap.get(&probe);
  if (record != nullptr || !create) return record;
  LiveClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
  if (part == nullptr) return nullptr;
  record = new ClassData();
  record->init(name, length);
  registry().classDataMap.put(String::create(record->_name, length), record);
  part->addClass(record);
  return record;
}

void registerClassWithKind(const char* name, int kind) {
  LiveClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
  if (part == nullptr || name == nullptr) return;
  SessionLock hold(part->session(), CLASS_LOCK, nullptr);
  ClassData* record = findOrCreateClassData(name, static_cast<int>(std::strlen(name)), true);
  if (record == nullptr) return;
  record->_kind = static_cast<std::uint32_t>(kind);
  record->_sent = 0;
}

void addPendingComponentKind(const char* name, int kind) {
  registry().pendingComponentKinds.emplace_back(name != nullptr ? name : "", kind);
}

ClassData* createClassDataFromSignature(const char* signature, bool count) {
  LiveClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
  if (part == nullptr || signature == nullptr) return nullptr;
  const char* start = signature[0] == 'L' ? signature + 1 : signature;
  std::string name;
  for (const char* p = start; *p != '\0' && *p != ';'; ++p) name.push_back(*p == '/' ? '.' : *p);
  ClassData* record = allocClassData();
  record->init(name.c_str(), static_cast<int>(name.size()));
  part->addClass(record);

  LiveProfilingSession* live = part->liveSession();
  auto& pending = registry().pendingComponentKinds;
  if (live != nullptr && live->_settings != nullptr && live->_settings->componentDetection && !pending.empty()) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->first != name) continue;
      record->_kind = static_cast<std::uint32_t>(it->second);
      record->_sent = 0;
      ClassData* named = findOrCreateClassData(name.c_str(), static_cast<int>(name.size()), true);
      if (named != nullptr) {
        named->_kind = static_cast<std::uint32_t>(it->second);
        named->_sent = 0;
      }
      pending.erase(it);
      break;
    }
  }
  if (count) {
    if (part->isFiltered(record->_name, true)) {
      gFilteredClassCount.fetch_add(1, std::memory_order_relaxed);
    } else {
      gUnfilteredClassCount.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return record;
}

ClassData* getClassData(jclass clazz, JNIEnv* env, bool loadFields, bool create, CallStackTree* allocationNode) {
  if (clazz == nullptr || env == nullptr) return nullptr;
  LiveClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
  jvmtiEnv* ti = jvmti();
  if (part == nullptr || ti == nullptr) return nullptr;
  ProfilingSession* session = part->session();

  session->lock(CLASS_LOCK | HEAP_LOCK, env);
  jlong tag = 0;
  if (ti->GetTag(clazz, &tag) != JVMTI_ERROR_NONE) {
    session->unlock(CLASS_LOCK | HEAP_LOCK, env);
    return nullptr;
  }
  bool newTag = false;
  if (tag == 0) {
    if (!create) {
      session->unlock(CLASS_LOCK | HEAP_LOCK, env);
      return nullptr;
    }
    std::uint64_t fresh = 0;
    if (allocationNode != nullptr) {
      ClassData* classRecord = part->classClassData();
      if (classRecord == nullptr) classRecord = createClassDataFromSignature("Ljava/lang/Class;", false);
      fresh = gUpwardCalls.classObjectAllocationTag(env, classRecord, allocationNode);
    }
    if (fresh == 0) fresh = ++gTagCounter;
    if (ti->SetTag(clazz, static_cast<jlong>(fresh)) != JVMTI_ERROR_NONE) {
      MessageUtil::printMessage("could not set class tag");
    }
    tag = static_cast<jlong>(fresh);
    newTag = true;
  }
  session->unlock(HEAP_LOCK, env);

  const auto key = static_cast<std::uint64_t>(tag);
  bool fieldsLoadedNow = false;
  ClassData* record = newTag ? nullptr : registry().classTagMap.get(static_cast<std::int64_t>(key));
  if (record != nullptr) {
    if (loadFields && !record->_fieldsLoaded) {
      loadFieldsInFrame(record, clazz, env, key);
      fieldsLoadedNow = true;
    }
  } else {
    if (!create) {
      session->unlock(CLASS_LOCK, env);
      return nullptr;
    }
    char* signature = nullptr;
    if (ti->GetClassSignature(clazz, &signature, nullptr) != JVMTI_ERROR_NONE || signature == nullptr) {
      // Nothing goes into the tag map: the next request with create tries
      // the signature again.
      ClassData* classRecord = part->classClassData();
      session->unlock(CLASS_LOCK, env);
      return classRecord;
    }
    bool isClassClass = std::strcmp(signature, "Ljava/lang/Class;") == 0;
    if (isClassClass && part->classClassData() != nullptr) {
      record = part->classClassData();
    } else {
      session->lock(HEAP_LOCK, env);
      record = createClassDataFromSignature(signature, true);
      session->unlock(HEAP_LOCK, env);
    }
    loadFieldsInFrame(record, clazz, env, key);
    fieldsLoadedNow = true;
    // The instrumentation records the class hierarchy of the new class here.
    deallocate(ti, signature);
    if (isClassClass) record->_instanceSize = kClassInstanceSize;
    registerClassTag(key, record);
  }
  session->unlock(CLASS_LOCK, env);

  if (fieldsLoadedNow && record->_name != nullptr && record->_name[0] == '[') {
    jobject loader = nullptr;
    if (ti->GetClassLoader(clazz, &loader) == JVMTI_ERROR_NONE && loader != nullptr) {
      std::uint64_t loaderTag = gUpwardCalls.objectTag(session, env, loader);
      SessionLock hold(session, CLASS_LOCK, env);
      record->_loaderTag = loaderTag;
      env->DeleteLocalRef(loader);
    }
  }
  return record;
}

MethodDesc* findOrCreateMethodDesc(const char* className, const char* name, int nameLength, const char* signature,
                                   int signatureLength, bool create) {
  if (className == nullptr || name == nullptr || signature == nullptr) return nullptr;
  ClassData* record = findOrCreateClassData(className, static_cast<int>(std::strlen(className)), create);
  return findOrCreateMethodDescOf(record, name, nameLength, signature, signatureLength, create);
}

MethodDesc* findOrCreateMethodDescOf(ClassData* record, const char* name, int nameLength, const char* signature,
                                     int signatureLength, bool create) {
  if (record == nullptr || name == nullptr || signature == nullptr) return nullptr;
  std::uint32_t hash = ClassMethodIndex::hashOf(name, nameLength, signature, signatureLength);
  MethodDesc* method =
      record->_methods != nullptr ? record->_methods->find(name, nameLength, signature, signatureLength, hash) : nullptr;
  if (method != nullptr || !create) return method;
  LiveClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
  method = allocMethodDesc();
  method->init(record, name, nameLength, signature, signatureLength, part, record->_name);
  part->addMethod(method);
  if (record->_methods == nullptr) record->_methods = new ClassMethodIndex();
  record->_methods->add(method, method->_name, nameLength, method->_signature, signatureLength, hash);
  return method;
}

MethodDesc* getMethodDesc(jmethodID methodId, JNIEnv* env, bool reportErrors) {
  const auto key = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(methodId));
  MethodDesc* method = registry().methodIdMap.get(key);
  if (method != nullptr || env == nullptr || methodId == nullptr) return method;
  LiveClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
  jvmtiEnv* ti = jvmti();
  if (part == nullptr || ti == nullptr) return nullptr;

  jclass declaring = nullptr;
  jvmtiError err = ti->GetMethodDeclaringClass(methodId, &declaring);
  if (err != JVMTI_ERROR_NONE) {
    if (reportErrors) MessageUtil::printMessage("error: could not get declaring class (code %d)", static_cast<int>(err));
    return nullptr;
  }
  ClassData* classData = getClassData(declaring, env, false, true, nullptr);
  if (classData == nullptr || classData->_name == nullptr) {
    // Only a JVMTI failure (the VM ending, say) leaves a declaring class
    // without a record: no record, and the profiled VM goes on.
    env->DeleteLocalRef(declaring);
    return nullptr;
  }
  char* name = nullptr;
  char* signature = nullptr;
  err = ti->GetMethodName(methodId, &name, &signature, nullptr);
  if (err != JVMTI_ERROR_NONE) {
    if (reportErrors) MessageUtil::printMessage("error: could not get method name (code %d)", static_cast<int>(err));
    env->DeleteLocalRef(declaring);
    return nullptr;
  }
  {
    // The id map is written under the lock too: concurrent puts would
    // otherwise race; readers need no lock.
    SessionLock hold(part->session(), CLASS_LOCK, env);
    method = findOrCreateMethodDesc(classData->_name, name, static_cast<int>(std::strlen(name)), signature,
                                    static_cast<int>(std::strlen(signature)), true);
    if (method != nullptr) method = registerMethodId(methodId, method);
  }
  if (classData->_lambdaBaseIndex == -1 && std::strlen(name) >= 8 && std::strncmp(name, "lambda$", 7) == 0) {
    updateLambdaBaseIndex(classData, declaring, env);
  }
  env->DeleteLocalRef(declaring);
  deallocate(ti, name);
  deallocate(ti, signature);
  return method;
}

void updateLambdaBaseIndex(ClassData* record, jclass clazz, JNIEnv* env) {
  jvmtiEnv* ti = jvmti();
  LiveClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
  if (ti == nullptr || record == nullptr) return;
  jint count = 0;
  jmethodID* methods = nullptr;
  if (ti->GetClassMethods(clazz, &count, &methods) != JVMTI_ERROR_NONE) return;
  std::int32_t result = -2;
  for (jint i = 0; i < count; ++i) {
    char* name = nullptr;
    if (ti->GetMethodName(methods[i], &name, nullptr, nullptr) != JVMTI_ERROR_NONE) continue;
    std::int32_t n = name != nullptr ? lambdaSuffix(name) : -1;
    if (n >= 0 && (result < 0 || n < result)) result = n;
    deallocate(ti, name);
  }
  deallocate(ti, methods);
  SessionLock hold(sessionOf(part), CLASS_LOCK, env);
  if (record->_lambdaBaseIndex != result) {
    record->_lambdaBaseIndex = result;
    record->_sent = 0;
  }
}

ClassData* getClassDataOfObject(JNIEnv* env, jobject object) {
  Registry& r = registry();
  if (r.objectClass == nullptr) {
    jclass objectClassLocal = env->FindClass("java/lang/Object");
    MV_ASSERT_NOT_NULL(objectClassLocal);
    auto objectClass = static_cast<jclass>(env->NewGlobalRef(objectClassLocal));
    MV_ASSERT_NOT_NULL(objectClass);
    jmethodID getClassMethod = env->GetMethodID(objectClass, "getClass", "()Ljava/lang/Class;");
    MV_ASSERT_NOT_NULL(getClassMethod);
    env->DeleteLocalRef(objectClassLocal);
    r.getClassMethod = getClassMethod;
    r.objectClass = objectClass;
  }
  auto clazz = static_cast<jclass>(env->CallObjectMethod(object, r.getClassMethod));
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return nullptr;
  }
  ClassData* record = getClassData(clazz, env, false, false, nullptr);
  env->DeleteLocalRef(clazz);
  return record;
}

namespace {

struct TagCollector {
  std::vector<jlong> tags;
};

jvmtiIterationControl JNICALL tagClassObject(jlong, jlong, jlong* tagPtr, void* userData) {
  auto* collector = static_cast<TagCollector*>(userData);
  jlong tag = static_cast<jlong>(++gTagCounter);
  *tagPtr = tag;
  collector->tags.push_back(tag);
  return JVMTI_ITERATION_CONTINUE;
}

} // namespace

void tagLoadedClasses(ProfilingSession* session, JNIEnv* env) {
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr || env == nullptr) return;
  if (gIbmVm) {
    if (env->PushLocalFrame(1000) != JNI_OK) return;
    jint count = 0;
    jclass* classes = nullptr;
    if (ti->GetLoadedClasses(&count, &classes) == JVMTI_ERROR_NONE) {
      for (jint i = 0; i < count; ++i) {
        jlong tag = 0;
        if (ti->GetTag(classes[i], &tag) == JVMTI_ERROR_NONE && tag == 0) {
          getClassData(classes[i], env, false, true, nullptr);
        }
      }
      deallocate(ti, classes);
    }
    env->PopLocalFrame(nullptr);
    return;
  }
  if (env->PushLocalFrame(512) != JNI_OK) return;
  session->lock(CLASS_LOCK | HEAP_LOCK, env);
  TagCollector collector;
  jclass classClass = env->FindClass("java/lang/Class");
  if (classClass == nullptr) {
    env->ExceptionClear();
    MessageUtil::printMessage("cannot find java/lang/Class");
  } else {
    jvmtiError err = ti->IterateOverInstancesOfClass(classClass, JVMTI_HEAP_OBJECT_UNTAGGED, &tagClassObject,
                                                     &collector);
    if (err != JVMTI_ERROR_NONE) MessageUtil::printMessage("error iterating over heap %d", static_cast<int>(err));
  }
  session->unlock(HEAP_LOCK, env);
  if (!collector.tags.empty()) {
    jint found = 0;
    jobject* objects = nullptr;
    if (ti->GetObjectsWithTags(static_cast<jint>(collector.tags.size()), collector.tags.data(), &found, &objects,
                               nullptr) != JVMTI_ERROR_NONE) {
      MessageUtil::printMessage("error getting classes");
    } else {
      for (jint i = 0; i < found; ++i) {
        auto clazz = static_cast<jclass>(objects[i]);
        jint status = 0;
        if (ti->GetClassStatus(clazz, &status) != JVMTI_ERROR_NONE) {
          MessageUtil::printMessage("could not get class status");
        } else if (status == JVMTI_CLASS_STATUS_ARRAY || status == JVMTI_CLASS_STATUS_PRIMITIVE ||
                   (status & JVMTI_CLASS_STATUS_VERIFIED) != 0) {
          getClassData(clazz, env, false, true, nullptr);
        }
        env->DeleteLocalRef(clazz);
      }
      deallocate(ti, objects);
    }
  }
  env->PopLocalFrame(nullptr);
  session->unlock(CLASS_LOCK, env);
}

void registerLoadedClasses(JNIEnv* env) {
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr || env == nullptr || gClassSession.load(std::memory_order_acquire) == nullptr) return;
  LoadedClasses classes(ti, env);
  for (jint i = 0; classes.ok() && i < classes.count(); ++i) {
    jint status = 0;
    // Classes not prepared yet get their fields at preparation.
    if (ti->GetClassStatus(classes.at(i), &status) == JVMTI_ERROR_NONE &&
        (status & (JVMTI_CLASS_STATUS_ERROR | JVMTI_CLASS_STATUS_PRIMITIVE)) == 0) {
      getClassData(classes.at(i), env, true, true, nullptr);
    }
    classes.drop(i);
  }
}

void writeClassLoadInfo(LiveClassProfilingSession* part, DataWriter* writer) {
  if (part == nullptr) {
    writer->writeByte(0);
    writer->writeByte(0);
    writer->writeInt(0);
    return;
  }
  ProfilingSession* session = part->session();
  LiveProfilingSession* live = part->liveSession();
  SessionLock hold(session, CLASS_LOCK, writer->getEnv());
  SessionSettings* settings = live != nullptr ? live->_settings : nullptr;
  if (settings != nullptr && session->getCpuMode() == CPU_MODE_DYNAMIC_INSTRUMENTATION &&
      !settings->disableCPUProfiling) {
    writeInstrumentationState(writer, settings->lineNumbers, settings->componentDetection, part->filterStrings(),
                              settings->ignoredMethods);
  } else {
    // The instrumentation remembers the last applied configuration of
    // dynamic instrumentation; it is written here once it does.
    writer->writeByte(0);
  }

  IntHashSet classes;
  std::vector<const ClassData*> ordered;
  auto collect = [&](const ClassData* c) {
    if (c != nullptr && classes.add(static_cast<std::int64_t>(c->address()))) ordered.push_back(c);
  };
  for (const MethodDesc* m : part->methods()) {
    const IntHashSet* sites = m->callSiteClasses();
    if (sites == nullptr || sites->count() == 0 || m->_class == nullptr) continue;
    if (isExcludedPackage(m->_class->_name, session)) continue;
    writer->writeByte(1);
    writer->writeString(m->_name);
    writer->writeString(m->_signature);
    writer->writeRawLong(static_cast<std::int64_t>(m->_class->address()));
    collect(m->_class);
    auto e = sites->enumerator();
    while (auto* entry = e.nextElement()) {
      writer->writeByte(1);
      writer->writeRawLong(entry->key);
      collect(reinterpret_cast<const ClassData*>(static_cast<std::uintptr_t>(entry->key)));
    }
    writer->writeByte(0);
  }
  writer->writeByte(0);
  writer->writeInt(static_cast<std::int32_t>(ordered.size()));
  for (const ClassData* c : ordered) {
    writer->writeRawLong(static_cast<std::int64_t>(c->address()));
    writer->writeString(c->_name);
  }
}

} // namespace mervolant

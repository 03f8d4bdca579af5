#include "instrument/ConfigurationUpdate.h"

#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "core/AgentOptions.h"
#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/LockMask.h"
#include "core/SessionLock.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "core/UpwardCalls.h"
#include "instrument/ClassHierarchy.h"
#include "core/ClassNameRules.h"
#include "instrument/ClassNameTests.h"
#include "instrument/ClassTransformer.h"
#include "instrument/ConfigurationDiff.h"
#include "instrument/Interception.h"
#include "instrument/InterceptionMethodIds.h"
#include "instrument/Retransformation.h"
#include "runtime/DataWriter.h"
#include "runtime/FatalAssert.h"
#include "runtime/MessageUtil.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"

namespace mervolant {

std::atomic<bool> gFirstConfiguration{true};
std::int32_t gNextSplitIndex = 10001;
std::int32_t gNextComplexityIndex = 20001;
std::atomic<bool> gArrayAllocTurningOn{false};

namespace {

constexpr std::uint32_t kSubsystem = DEBUG_INSTRUMENTATION;
constexpr std::uint32_t kInterceptionFlags = 0x4100;
constexpr std::int32_t kCustomProbeId = -7;
constexpr jint kAccAbstract = 0x400;
constexpr std::int32_t kProgressInterval = 500;

std::atomic<SessionSettings*> gLastApplied{nullptr};
std::atomic<int> gAppliedCount{0};

// All of the following under CLASS_LOCK; never destroyed (class loads may
// run while the process ends).
std::map<std::string, std::vector<MethodKey*>>& gExceptionalMethodMap =
    *new std::map<std::string, std::vector<MethodKey*>>();
CpuSettingsSnapshot& gCpuSnapshot = *new CpuSettingsSnapshot();
struct IdRecord {
  std::int32_t id;
  std::string target;  // empty: a certain match
};
std::map<std::string, std::vector<IdRecord>>& gClassInterceptionIdsMap =
    *new std::map<std::string, std::vector<IdRecord>>();

void clearExceptionalMethodMap() {
  for (auto& entry : gExceptionalMethodMap) {
    for (MethodKey* key : entry.second) destroyMethodKey(key);
  }
  gExceptionalMethodMap.clear();
}

bool isElapsedTimeOnlyException(const MethodSpec* spec) {
  auto is = [spec](const char* cls, const char* name, const char* sig) {
    std::string c(spec->className, std::size_t(spec->classNameLength));
    for (char& ch : c) {
      if (ch == '.') ch = '/';
    }
    return c == cls && std::strcmp(spec->name, name) == 0 && std::strcmp(spec->signature, sig) == 0;
  };
  return is("java/awt/event/InvocationEvent", "dispatch", "()V") ||
         is("com/sun/glass/ui/InvokeLaterDispatcher$Future", "run", "()V");
}

void applyExceptionalMethods(const SessionSettings& settings, JNIEnv* env) {
  bool warn = wantsCpuInstrumentation(settings) && settings.timeType == 2;
  bool warned = false;
  SessionLock hold(gSession, CLASS_LOCK, env);
  clearExceptionalMethodMap();
  auto e = settings.exceptionalMethods.enumerator();
  while (auto* entry = e.nextElement()) {
    const MethodSpec* spec = entry->value;
    if (spec == nullptr || std::size_t(spec->classNameLength) > kMaxUpdateClassNameLength) continue;
    std::string cls(spec->className, std::size_t(spec->classNameLength));
    for (char& c : cls) {
      if (c == '.') c = '/';
    }
    gExceptionalMethodMap[cls].push_back(createMethodKey(spec->name, spec->signature));
    if (warn && !warned && !isElapsedTimeOnlyException(spec)) {
      MessageUtil::printMessage("WARNING: Exceptional methods are only supported when recording elapsed times.");
      warned = true;
    }
  }
}

void registerMethodSet(MethodSpecSet& set, const MethodSpecSet* previous, std::int32_t* counter) {
  assignMethodSetIndexes(set, previous, counter);
  auto e = set.enumerator();
  while (auto* entry = e.nextElement()) {
    MethodSpec* spec = entry->value;
    if (spec == nullptr) continue;
    registerInterception(spec->className, spec->name, spec->signature, spec->interceptionId, kInterceptionFlags,
                         nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr);
  }
}

void registerInterceptions(SessionSettings* settings, const SessionSettings* previous, bool changed, JNIEnv* env) {
  SessionLock hold(gSession, CLASS_LOCK, env);
  if (!changed) {
    copyMethodSetIndexes(settings->splitMethods, previous ? &previous->splitMethods : nullptr);
    copyMethodSetIndexes(settings->complexityMethods, previous ? &previous->complexityMethods : nullptr);
    return;
  }
  clearInterceptions();
  auto e = settings->invocationMethods.enumerator();
  while (auto* entry = e.nextElement()) {
    MethodSpec* spec = entry->value;
    if (spec == nullptr) continue;
    registerInterception(spec->className, spec->name, spec->signature, kCustomProbeId, 0, nullptr, nullptr, nullptr,
                         0, nullptr, 0, nullptr);
  }
  registerMethodSet(settings->splitMethods, previous ? &previous->splitMethods : nullptr, &gNextSplitIndex);
  registerMethodSet(settings->complexityMethods, previous ? &previous->complexityMethods : nullptr,
                    &gNextComplexityIndex);
}

void deallocate(jvmtiEnv* ti, void* p) {
  if (p != nullptr) ti->Deallocate(static_cast<unsigned char*>(p));
}

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

bool isAgentPackage(const char* name) {
  return startsWith(name, "com/mervolant/agent/") || startsWith(name, "com/mervolant/api/") ||
         startsWith(name, "com/halvorin/agent/");
}

bool isPreparedClass(jvmtiEnv* ti, jclass c) {
  jint status = 0;
  return ti->GetClassStatus(c, &status) == JVMTI_ERROR_NONE && (status & JVMTI_CLASS_STATUS_PREPARED) != 0 &&
         (status & JVMTI_CLASS_STATUS_ERROR) == 0;
}

// The state of one configuration's pass over the loaded classes.
struct ClassLoop {
  jvmtiEnv* ti;
  JNIEnv* env;
  ClassProfilingSession* classSession;
  const SessionSettings* settings;
  const UpdatePlan& plan;
  DataWriter* writer;
  jclass agentClass = nullptr;
  jmethodID checkAnnotatedComponentMethod = nullptr;
  bool componentDetection = false;

  // Attach: the hierarchy of every loaded class is known before any class is
  // decided, so that open interception targets can be tested.
  void recordHierarchies(LoadedClasses& loaded) {
    for (jint i = 0; i < loaded.count(); ++i) {
      jclass c = loaded.at(i);
      if (!isPreparedClass(ti, c)) continue;
      ClassData* record = getClassData(c, env, false, true, nullptr);
      std::string name;
      if (record == nullptr || !internalClassName(ti, c, &name)) continue;
      SessionLock hold(gSession, CLASS_LOCK, env);
      recordClassData(findOrCreateHierarchyNode(name.c_str(), std::int32_t(name.size())), record);
    }
  }

  void detectComponent(jclass c) {
    if (!componentDetection || !isPreparedClass(ti, c)) return;
    ClassData* record = getClassData(c, env, false, false, nullptr);
    if (record == nullptr) return;
    jint kind = env->CallStaticIntMethod(agentClass, checkAnnotatedComponentMethod, c);
    if (env->ExceptionCheck()) {
      env->ExceptionClear();
      return;
    }
    if (kind <= 0 || record->_name == nullptr) return;
    record->_kind = std::uint32_t(kind);
    record->_sent = 0;
    registerClassWithKind(record->_name, kind);
  }

  unsigned reasonsOf(const std::string& name, bool isInterface) {
    LoadedClassFacts facts;
    facts.name = name.c_str();
    facts.isInterface = isInterface;
    facts.lambdaOrInvoke = isLambdaOrInvokeClass(facts.name);
    facts.excludedPackage = isExcludedPackage(facts.name, gSession);
    SessionLock hold(gSession, CLASS_LOCK, env);
    facts.filtered = classSession->isFiltered(facts.name, settings->componentDetection);
    facts.pendingSpecial = isPendingSpecialClass(facts.name);
    std::vector<ProbeIdRecord> ids = classInterceptionIdsOf(facts.name);
    facts.interceptionIds = &ids;
    ClassHierarchyNode* node = findOrCreateHierarchyNode(facts.name, std::int32_t(name.size()));
    facts.isSubclassOf = [node](const char* target) { return isSubclassOf(node, target); };
    unsigned reasons = classUpdateReasons(plan, facts);
    MessageUtil::debug(kSubsystem, 2, "existing check %s %d %d %d %d %d %d\n", facts.name, facts.lambdaOrInvoke ? 1 : 0,
                       (reasons & REASON_MARKED) ? 1 : 0, (reasons & REASON_SPECIAL_PENDING) ? 1 : 0,
                       (reasons & REASON_LOCK_SUPPORT) ? 1 : 0, (reasons & REASON_METHODS_CHANGED) ? 1 : 0,
                       (reasons & REASON_INTERCEPTIONS_CHANGED) ? 1 : 0);
    return reasons;
  }

  bool hasSleepOrParkCalls(jclass c) {
    jint count = 0;
    jint byteCount = 0;
    unsigned char* bytes = nullptr;
    if (ti->GetConstantPool(c, &count, &byteCount, &bytes) != JVMTI_ERROR_NONE) return false;
    bool hit = scanForSleepAndParkCalls(count, bytes, std::size_t(byteCount));
    deallocate(ti, bytes);
    if (hit) MessageUtil::debug(kSubsystem, 2, "sleep update\n");
    return hit;
  }

  // The per-method probes of an attach; false without a reason.
  bool methodsNeedUpdate(jclass c, const std::string& name, bool isInterface, std::set<std::int32_t>* inactive) {
    jint count = 0;
    jmethodID* methods = nullptr;
    if (ti->GetClassMethods(c, &count, &methods) != JVMTI_ERROR_NONE) return false;
    const bool jspCandidate = !isAgentPackage(name.c_str()) && !isPlatformExcludedClass(name.c_str());
    bool found = false;
    for (jint i = 0; i < count && !found; ++i) {
      jint modifiers = 0;
      if (ti->GetMethodModifiers(methods[i], &modifiers) != JVMTI_ERROR_NONE || (modifiers & kAccAbstract) != 0) {
        continue;
      }
      if (gArrayAllocTurningOn.load()) {
        jint length = 0;
        unsigned char* code = nullptr;
        if (ti->GetBytecodes(methods[i], &length, &code) == JVMTI_ERROR_NONE) {
          found = tessaform::containsArrayAllocation(code, length);
          if (found) MessageUtil::debug(kSubsystem, 2, "array alloc update\n");
        }
        deallocate(ti, code);
        if (found) break;
      }
      char* methodName = nullptr;
      char* signature = nullptr;
      if (ti->GetMethodName(methods[i], &methodName, &signature, nullptr) != JVMTI_ERROR_NONE) continue;
      if (!isInterface) {
        SessionLock hold(gSession, CLASS_LOCK, env);
        ClassHierarchyNode* node = findOrCreateHierarchyNode(name.c_str(), std::int32_t(name.size()));
        found = hasInterception(node, name.c_str(), methodName, signature, inactive);
        if (found) MessageUtil::debug(kSubsystem, 2, "interception update\n");
      }
      if (!found && jspCandidate && std::strcmp(methodName, "_jspService") == 0 &&
          std::strcmp(signature, "(Ljavax/servlet/http/HttpServletRequest;Ljavax/servlet/http/HttpServletResponse;)V") ==
              0) {
        if (plan.cpuWanted) {
          found = true;
        } else {
          SessionLock hold(gSession, CLASS_LOCK, env);
          addPendingSpecialClass(name.c_str());
        }
      }
      deallocate(ti, methodName);
      deallocate(ti, signature);
    }
    deallocate(ti, methods);
    return found;
  }

  // Whether the class goes to the JVM again.
  bool examine(jclass c, jint index) {
    if (plan.firstAttach && index > 0 && index % kProgressInterval == 0) {
      writeProgress(writer, PROGRESS_CLASS_INDEX, index);
    }
    jboolean isInterface = JNI_FALSE;
    jboolean modifiable = JNI_FALSE;
    jvmtiError interfaceError = ti->IsInterface(c, &isInterface);
    jvmtiError modifiableError = ti->IsModifiableClass(c, &modifiable);
    std::string name;
    bool named = internalClassName(ti, c, &name);
    if (MessageUtil::isDebugEnabled(kSubsystem, 2)) {
      if (named) {
        MessageUtil::debug(kSubsystem, 2, "EXISTING %d %d %d %d %s\n", isInterface ? 1 : 0, modifiable ? 1 : 0,
                           int(interfaceError), int(modifiableError), name.c_str());
      } else {
        MessageUtil::debug(kSubsystem, 2, "ERROR GETTING SIGNATURE\n");
      }
    }
    if (plan.firstAttach) detectComponent(c);
    if (modifiableError != JVMTI_ERROR_NONE || !modifiable || interfaceError != JVMTI_ERROR_NONE || !named) return false;
    if (isInterface) {
      jint minor = 0;
      jint major = 0;
      if (!gJvmti123 || ti->GetClassVersionNumbers(c, &minor, &major) != JVMTI_ERROR_NONE || major < 52) return false;
    }
    if (reasonsOf(name, isInterface) != 0) return true;
    if (!plan.firstAttach || isLambdaOrInvokeClass(name.c_str())) return false;
    if (!startsWith(name.c_str(), "com/mervolant/agent/") && hasSleepOrParkCalls(c)) return true;
    std::set<std::int32_t> inactive;
    if (methodsNeedUpdate(c, name, isInterface, &inactive)) return true;
    if (!isInterface && !inactive.empty()) {
      SessionLock hold(gSession, CLASS_LOCK, env);
      recordClassInterceptionIdSet(name.c_str(), inactive);
    }
    return false;
  }
};

} // namespace

const std::vector<MethodKey*>* exceptionalMethodsOf(const char* className) {
  if (gExceptionalMethodMap.empty() || className == nullptr) return nullptr;
  auto it = gExceptionalMethodMap.find(className);
  return it != gExceptionalMethodMap.end() ? &it->second : nullptr;
}

void recordClassInterceptionIds(const char* className, const std::vector<ProbeIdRecord>& records) {
  if (className == nullptr || records.empty() || gClassInterceptionIdsMap.count(className) != 0) return;
  std::vector<IdRecord>& list = gClassInterceptionIdsMap[className];
  for (const ProbeIdRecord& r : records) list.push_back({r.id, r.pendingTarget != nullptr ? r.pendingTarget : ""});
}

std::vector<ProbeIdRecord> classInterceptionIdsOf(const char* className) {
  std::vector<ProbeIdRecord> ids;
  auto it = className != nullptr ? gClassInterceptionIdsMap.find(className) : gClassInterceptionIdsMap.end();
  if (it != gClassInterceptionIdsMap.end()) {
    for (const IdRecord& r : it->second) ids.push_back({r.id, r.target.empty() ? nullptr : r.target.c_str()});
  }
  return ids;
}

void recordClassInterceptionIdSet(const char* className, const std::set<std::int32_t>& ids) {
  if (className == nullptr || ids.empty()) return;
  std::vector<IdRecord>& list = gClassInterceptionIdsMap[className];
  for (std::int32_t id : ids) {
    bool known = false;
    for (const IdRecord& r : list) known = known || r.id == id;
    if (!known) list.push_back({id, std::string()});
  }
}

bool applyConfiguration(ClassProfilingSession* classSession, SessionSettings* previous, SessionSettings* settings,
                        DataWriter* writer, JNIEnv* env) {
  if (settings == nullptr) return false;
  gLastApplied.store(settings, std::memory_order_release);
  gAppliedCount.fetch_add(1, std::memory_order_acq_rel);
  UpdatePlan plan;
  // The first configuration of an attached agent examines every loaded
  // class, whatever the caller passes as previous settings.
  plan.firstAttach = gAttached && gFirstConfiguration.load();
  bool passedOn = false;
  bool retransformed = true;

  gSplittingCap.store(settings->splittingCap);
  if (previous != nullptr && wantsCpuInstrumentation(*previous) && classSession != nullptr &&
      classSession->filtersActive()) {
    SessionLock hold(gSession, CLASS_LOCK, env);
    std::vector<std::string> applied;
    for (const char* f : classSession->filterStrings()) applied.emplace_back(f != nullptr ? f : "");
    gCpuSnapshot.save(applied, *previous);
  }
  applyExceptionalMethods(*settings, env);
  if (classSession != nullptr) classSession->setFilters(settings->filterStrings, env);
  addBuiltinInterceptors(&plan.changedInterceptorIds, previous, *settings);
  {
    // The Java half adds complexity methods to the session's settings under
    // CLASS_LOCK: the sets are read under it.
    SessionLock hold(gSession, CLASS_LOCK, env);
    collectChangedMethodSetClasses(&plan.changedMethodClasses, previous, *settings);
  }
  registerInterceptions(settings, previous, !plan.changedMethodClasses.empty(), env);

  jvmtiEnv* ti = jvmti();
  const bool analyse = gJvmti11 && ti != nullptr && env != nullptr && classSession != nullptr &&
                       (previous != nullptr || plan.firstAttach);
  if (analyse) {
    plan.cpuWanted = wantsCpuInstrumentation(*settings);
    {
      SessionLock hold(gSession, CLASS_LOCK, env);
      RegistryView registry;
      registry.methods = &classSession->methods();
      registry.classes = &classSession->classes();
      registry.excluded = [](const char* name) { return isExcludedPackage(name, gSession); };
      planCpuChanges(&plan, *settings, settings->filterStrings, gCpuSnapshot, registry);
    }
    gUpwardCalls.updateConfig(env, gSession, false);
    passedOn = true;
    plan.utilConcurrentChanged = previous == nullptr || previous->utilConcurrentHandling != settings->utilConcurrentHandling;

    if (!plan.isEmpty()) {
      MessageUtil::printMessage(plan.firstAttach ? "Initializing configuration." : "Updating configuration.");
      gArrayAllocTurningOn.store(!gArrayAllocRecording.load() && settings->recordArrayAlloc);
      ClassLoop loop{ti, env, classSession, settings, plan, writer};
      {
        LoadedClasses loaded(ti, env);
        loop.agentClass = env->FindClass("com/mervolant/agent/Agent");
        if (loop.agentClass == nullptr) fatalAssertion("agentClass", __FILE__, __LINE__);
        loop.checkAnnotatedComponentMethod =
            env->GetStaticMethodID(loop.agentClass, "checkAnnotatedComponent", "(Ljava/lang/Class;)I");
        if (loop.checkAnnotatedComponentMethod == nullptr) {
          fatalAssertion("checkAnnotatedComponentMethod", __FILE__, __LINE__);
        }
        loop.componentDetection = plan.firstAttach && !gAgentOptions.disableAttachComponentDetection;
        if (!loaded.ok()) {
          MessageUtil::printMessage("ERROR: could not get loaded classes.");
        } else {
          if (plan.firstAttach) {
            loop.recordHierarchies(loaded);
            writeProgress(writer, PROGRESS_LOADED_CLASSES, loaded.count());
          }
          std::vector<jclass> list;
          for (jint i = 0; i < loaded.count(); ++i) {
            if (loop.examine(loaded.at(i), i)) {
              list.push_back(loaded.at(i));
            } else {
              loaded.drop(i);
            }
          }
          if (plan.cpuWanted) {
            SessionLock hold(gSession, CLASS_LOCK, env);
            clearPendingSpecialClasses();
          }
          retransformed = retransformClassList(env, list, writer);
        }
        env->DeleteLocalRef(loop.agentClass);
      }
      // Array hooks, once on, stay on.
      if (gArrayAllocTurningOn.load()) gArrayAllocRecording.store(true);
      MessageUtil::printMessage("Configuration updated.");
    }
  }
  gFirstConfiguration.store(false, std::memory_order_release);
  if (writer != nullptr) {
    writer->writeByte(PROGRESS_RESULT);
    writer->writeByte(retransformed ? 1 : 0);
  }
  gArrayAllocTurningOn.store(false);
  return passedOn;
}

SessionSettings* lastAppliedConfiguration() { return gLastApplied.load(std::memory_order_acquire); }

int appliedConfigurationCount() { return gAppliedCount.load(std::memory_order_acquire); }

} // namespace mervolant

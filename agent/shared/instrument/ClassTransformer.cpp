#include "instrument/ClassTransformer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/AgentOptions.h"
#include "core/ClassData.h"
#include "core/FilterList.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "instrument/ClassDumps.h"
#include "instrument/ClassHierarchy.h"
#include "core/ClassNameRules.h"
#include "instrument/AnnotationInstrumentation.h"
#include "instrument/ClassNameTests.h"
#include "instrument/ConfigurationUpdate.h"
#include "instrument/CpuInstrumentation.h"
#include "instrument/InterceptionCode.h"
#include "instrument/InterceptionRegistry.h"
#include "instrument/JdkClassHooks.h"
#include "instrument/MethodHooks.h"
#include "instrument/NativeWrapping.h"
#include "core/RegistryRecords.h"
#include "runtime/Hashtable.h"
#include "runtime/MessageUtil.h"
#include "runtime/String.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/io/ByteCodeInput_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"

namespace mervolant {

namespace {

using namespace tessaform;

constexpr std::uint32_t kSubsystem = 2;
constexpr std::int32_t kMaxConstantPoolCount = 65450;
constexpr std::size_t kClassNameCapacity = 8192;
constexpr std::uint32_t kAccInterface = 0x200;
constexpr std::uint32_t kAccModule = 0x8000;

// State of the one transformation in progress; all of it is guarded by
// CLASS_LOCK, which the hook holds for the whole transformation.
char gClassNameBuffer[kClassNameCapacity];
int gTransformDepth = 0;
PendingMethodMarks& gPendingMarks = *new PendingMethodMarks();
RegistryRecords& gRegistryRecords = *new RegistryRecords();
// Special classes loaded while CPU instrumentation was off (names owned).
StringHashtable<std::intptr_t>& gPendingSpecialClassSet = *new StringHashtable<std::intptr_t>();
std::atomic<std::uint64_t> gInstrumentedClasses{0};
// java/lang/String received the agent's members when it was first loaded.
std::atomic<bool> gStringRewritten{false};

struct DepthGuard {
  DepthGuard() { ++gTransformDepth; }
  ~DepthGuard() { --gTransformDepth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// Copies the class's own name into gClassNameBuffer; false for a bad index
// or a name that does not fit (the class then loads unchanged).
bool copyThisClassName(ClassFile* classFile) {
  ConstantUtf8Info* name = classFile->getClassNameUtf8(classFile->this_class);
  if (name == nullptr || name->length <= 0 || std::size_t(name->length) >= kClassNameCapacity) return false;
  if (std::memchr(name->_bytes, 0, std::size_t(name->length)) != nullptr) return false;
  std::memcpy(gClassNameBuffer, name->_bytes, std::size_t(name->length));
  gClassNameBuffer[name->length] = '\0';
  return true;
}

std::int32_t annotationKind(const ConstantUtf8Info* type) {
  static const struct {
    const char* name;
    std::int32_t kind;
  } kinds[] = {{"Ljavax/ejb/Stateful;", 6},
               {"Ljavax/ejb/Stateless;", 7},
               {"Ljavax/ejb/Singleton;", 14},
               {"Ljavax/ejb/MessageDriven;", 8},
               {"Ljavax/persistence/Entity;", 9}};
  for (const auto& k : kinds) {
    if (type->equalsText(k.name, std::int32_t(std::strlen(k.name)))) return k.kind;
  }
  return 0;
}

void getEjbComponentKind(ClassFile* classFile) {
  for (const ConstantUtf8Info* type : classFile->_classAnnotationNames) {
    std::int32_t kind = type != nullptr ? annotationKind(type) : 0;
    if (kind != 0) {
      char dotted[kClassNameCapacity];
      std::size_t i = 0;
      for (; gClassNameBuffer[i] != '\0'; ++i) dotted[i] = gClassNameBuffer[i] == '/' ? '.' : gClassNameBuffer[i];
      dotted[i] = '\0';
      addPendingComponentKind(dotted, kind);
      return;
    }
  }
}

bool sameAccess(std::uint32_t flags, std::uint32_t wanted) { return (flags & ~(0x20u | 0x10u | 0x80u)) == wanted; }

bool checkSpecialMethods(ClassFile* classFile, bool* jspFlag, bool* nativeFlag, bool* loadClassFlag) {
  *jspFlag = *nativeFlag = *loadClassFlag = false;
  const char* name = gClassNameBuffer;
  if (startsWith(name, "com/mervolant/api/") || startsWith(name, "com/halvorin/agent/") ||
      isPlatformExcludedClass(name)) {
    return false;
  }
  bool wrappedNatives = gRegistryRecords.mayHaveWrappedNatives(name);
  for (MethodInfo* m : classFile->methods) {
    const char* mName = reinterpret_cast<const char*>(m->getName());
    const char* mDesc = reinterpret_cast<const char*>(m->getDescriptor());
    if (mName == nullptr || mDesc == nullptr) return false;
    if (sameAccess(m->access_flags, 0x1) && m->nameEquals("_jspService") &&
        m->descriptorEquals("(Ljavax/servlet/http/HttpServletRequest;Ljavax/servlet/http/HttpServletResponse;)V")) {
      *jspFlag = true;
      continue;
    }
    MethodRecord record = wrappedNatives ? gRegistryRecords.lookupMethod(name, mName, m->getNameLength(), mDesc,
                                                                         m->getDescriptorLength(), false)
                                         : nullptr;
    if (record != nullptr && gRegistryRecords.isWrappedNative(record)) {
      *nativeFlag = true;
      continue;
    }
    if (m->nameEquals("loadClass") &&
        ((sameAccess(m->access_flags, 0x1) && m->descriptorEquals("(Ljava/lang/String;)Ljava/lang/Class;")) ||
         m->descriptorEquals("(Ljava/lang/String;Z)Ljava/lang/Class;")) &&
        !startsWith(name, "java") && !startsWith(name, "sun/misc") && (m->access_flags & 0x8) == 0) {
      *loadClassFlag = true;
    }
  }
  return *jspFlag || *nativeFlag;
}

// Clears the instrumentation flags of the class's method records before it
// is instrumented again. Records that do not exist have no flags: none is
// made here (a redefined class that nothing instruments gets no records).
void resetInstrumentationFlags(ClassFile* classFile) {
  for (MethodInfo* m : classFile->methods) {
    const char* mName = reinterpret_cast<const char*>(m->getName());
    const char* mDesc = reinterpret_cast<const char*>(m->getDescriptor());
    if (mName == nullptr || mDesc == nullptr) continue;
    MethodRecord record;
    if (m->nameEquals("__vyk_sleep")) {
      record = gRegistryRecords.lookupMethod("java.lang.Thread", "sleep", 5, mDesc, m->getDescriptorLength(), false);
    } else {
      record = gRegistryRecords.lookupMethod(gClassNameBuffer, mName, m->getNameLength(), mDesc,
                                             m->getDescriptorLength(), false);
    }
    if (record != nullptr) gRegistryRecords.setInstrumentationFlags(record, 0);
  }
}

// A redefined class must keep every method of its first load: every native
// wrapped then is wrapped again, whichever instrumentation runs now.
void rewrapMarkedNatives(InstrumentationContext& ctx, ClassFile* classFile) {
  std::size_t count = classFile->methods.size();
  for (std::size_t i = 0; i < count; ++i) {
    MethodInfo* m = classFile->methods[i];
    if ((m->access_flags & 0x100) != 0) wrapNativeMethod(ctx, gClassNameBuffer, classFile, m, true);
  }
}

bool hasMarkedNative(ClassFile* classFile) {
  for (MethodInfo* m : classFile->methods) {
    if ((m->access_flags & 0x100) == 0) continue;
    MethodRecord record = gRegistryRecords.lookupMethod(
        gClassNameBuffer, reinterpret_cast<const char*>(m->getName()), m->getNameLength(),
        reinterpret_cast<const char*>(m->getDescriptor()), m->getDescriptorLength(), false);
    if (record != nullptr && gRegistryRecords.isWrappedNative(record)) return true;
  }
  return false;
}

// A class whose hierarchy is not complete yet waits for its ClassLoad event
// when its matches may still change. Interfaces get no class-annotation
// matches: their annotation counter stays unset, so that the re-check does
// not count annotations the transformer never applies to them.
void recordPendingHierarchy(ClassHierarchyNode* node, bool isInterface, const AnnotationMatches& annotationMatches,
                            const InterceptionMatches& interceptionMatches,
                            const std::vector<const char*>& pendingNames) {
  bool registries = interceptionAnnotationMap().count() != 0 || classInterceptionMap().count() != 0;
  if ((!registries && pendingNames.empty()) || isComplete(node)) return;
  bool pending = false;
  if (registries) {
    node->annotationMatchCount = isInterface ? -1 : std::int32_t(annotationMatches.size());
    node->interceptionMatchCount = std::int32_t(interceptionMatches.size());
    pending = true;
  }
  if (!pendingNames.empty()) {
    setPendingSuperNames(node, pendingNames);
    pending = true;
  }
  if (pending) {
    std::vector<ClassHierarchyNode*>& list = pendingHierarchyNodes();
    if (std::find(list.begin(), list.end(), node) == list.end()) list.push_back(node);
  }
}

bool readBodyOnce(const std::uint8_t* bytes, std::int32_t length, std::int32_t bodyStart, ClassFile* classFile,
                  bool* bodyRead) {
  if (*bodyRead) return true;
  ByteCodeInput in{bytes, bodyStart, length};
  classFile->readBody(in);
  if (classFile->getStatus() != STATUS_OK) {
    MessageUtil::printMessage("ERROR: could not read class %s (%d)", gClassNameBuffer, classFile->getStatus());
    MessageUtil::debug(kSubsystem, 1, "ERROR: could not read class %s (%d)\n", gClassNameBuffer,
                       classFile->getStatus());
    return false;
  }
  *bodyRead = true;
  return true;
}

void transform(JNIEnv* env, const std::uint8_t* bytes, std::int32_t length, std::uint8_t** newBytes,
               std::int32_t* newLength, bool isRedefine, ClassFile* classFile) {
  bool fullInstrumentation = !gJava9Plus || gVmLive.load();
  ByteCodeInput in{bytes, 0, length};
  classFile->readHeader(in);
  std::int32_t bodyStart = in.position;
  if (classFile->getStatus() == STATUS_OK) classFile->readQuick(in);
  if (classFile->getStatus() != STATUS_OK) {
    MessageUtil::printMessage("ERROR: could not read class (%d)", classFile->getStatus());
    MessageUtil::debug(kSubsystem, 1, "ERROR: could not read class (%d)\n", classFile->getStatus());
    return;
  }
  if ((classFile->access_flags & kAccModule) != 0 || !copyThisClassName(classFile)) return;
  ClassHierarchyNode* node = findOrCreateHierarchyNode(gClassNameBuffer, std::int32_t(std::strlen(gClassNameBuffer)));
  recordClassFile(node, classFile);
  MessageUtil::debug(kSubsystem, 2, "LOADING %s %d %d\n", gClassNameBuffer,
                     int(classFile->_classAnnotationNames.size()), isRedefine ? 1 : 0);
  bool saveClasses = gAgentOptions.saveAllClasses || gAgentOptions.saveInstrClasses;
  if (gAgentOptions.saveAllClasses) {
    saveClassFile(gClassNameBuffer, ".orig", bytes, length);
    MessageUtil::debug(kSubsystem, 1, "writing %s\n", gClassNameBuffer);
  }
  if (classFile->getConstantPoolCount() > kMaxConstantPoolCount) {
    MessageUtil::printMessage("Warning: class %s could not be instrumented.", gClassNameBuffer);
    MessageUtil::printMessage("because the constant pool is already too large.");
    return;
  }
  getEjbComponentKind(classFile);
  if (isRedefine) resetInstrumentationFlags(classFile);

  ProfilingSession* session = gSession;
  const SessionSettings* settings = gSession->_settings;
  LiveClassProfilingSession* classPart = gClassSession.load(std::memory_order_acquire);
  bool cpuModeInstrumentation = settings != nullptr && session->getCpuMode() == 1;
  bool packageExcluded = isExcludedPackage(gClassNameBuffer, session);
  bool dynamicExcluded = cpuModeInstrumentation && packageExcluded;
  int filterState = dynamicExcluded ? 1 : 0;
  bool filtersSet = classPart != nullptr && classPart->filtersActive();
  if (filtersSet) {
    const std::vector<char*>& filters = classPart->filterStrings();
    filterState = computeClassFilterState(gClassNameBuffer, filters.data(), int(filters.size()),
                                          settings != nullptr && settings->componentDetection, 0, false);
    if (filterState == 0 && dynamicExcluded) filterState = 1;
  }
  bool excluded = packageExcluded || filterState != 0;
  bool isInterface = (classFile->access_flags & kAccInterface) != 0;
  bool oldInterface = isInterface && classFile->major_version < 52;

  bool jsp = false, nativeFlag = false, loadClassFlag = false;
  bool special = false;
  if (!isInterface && !startsWith(gClassNameBuffer, "com/mervolant/agent/")) {
    special = checkSpecialMethods(classFile, &jsp, &nativeFlag, &loadClassFlag);
  }

  std::vector<ProbeIdRecord> interceptionIds;
  std::vector<const char*> pendingNames;
  AnnotationMatches annotationMatches;
  InterceptionMatches interceptionMatches;
  bool methodAnnotationFlag = false;
  int matchResult = matchInterceptions(env, node, gClassNameBuffer, &interceptionIds, &pendingNames, classFile,
                                       isInterface, &annotationMatches, &interceptionMatches, &methodAnnotationFlag);
  if (classFile->getStatus() != STATUS_OK) return;
  // Kept so that a configuration that switches one of these probes on later
  // retransforms this class.
  if (!interceptionIds.empty()) recordClassInterceptionIds(gClassNameBuffer, interceptionIds);

  InstrumentationContext ctx;
  ctx.records = &gRegistryRecords;
  ctx.marks = &gPendingMarks;
  ctx.options.lineNumbers = settings != nullptr && settings->lineNumbers;
  ctx.options.nativeWrapping = gNativeMethodInstrumentation.load() && !gAgentOptions.disableNativeInstrumentation &&
                               (settings == nullptr || settings->instrumentNativeMethods);
  ctx.options.disableReachableAnalysis = gAgentOptions.disableReachableAnalysis;
  gPendingMarks.clear();

  bool bodyRead = false;
  bool changed = false;  // a kind changed the class (not only read it)
  bool isLockSupport = std::strcmp(gClassNameBuffer, "java/util/concurrent/locks/LockSupport") == 0;
  ConstantIndexList threadSleepRefs, otherSleepRefs, unsafeParkRefs;
  if (fullInstrumentation && gAttached && !oldInterface && !startsWith(gClassNameBuffer, "com/mervolant/agent/")) {
    findSleepAndParkMethodrefs(classFile, gClassNameBuffer, &threadSleepRefs, &otherSleepRefs, &unsafeParkRefs);
    if (isLockSupport) unsafeParkRefs.clear();
    if (!threadSleepRefs.empty() || !otherSleepRefs.empty() || !unsafeParkRefs.empty()) {
      MessageUtil::debug(kSubsystem, 1, "THREAD SLEEP: %s (%d, %d, %d)\n", gClassNameBuffer,
                         int(threadSleepRefs.size()), int(otherSleepRefs.size()), int(unsafeParkRefs.size()));
    }
    if (!threadSleepRefs.empty()) {
      if (!readBodyOnce(bytes, length, bodyStart, classFile, &bodyRead)) return;
      redirectSleepMethodrefs(threadSleepRefs, classFile);
      changed = true;
    }
  } else if (!isLockSupport && gJvmti123) {
    findSleepAndParkMethodrefs(classFile, gClassNameBuffer, nullptr, nullptr, &unsafeParkRefs);
    if (!unsafeParkRefs.empty()) {
      MessageUtil::debug(kSubsystem, 1, "UNSAFE8: %s (%d)\n", gClassNameBuffer, int(unsafeParkRefs.size()));
    }
  }
  if (classFile->getStatus() != STATUS_OK) return;
  if (fullInstrumentation && ((matchResult & 1) != 0 || !interceptionMatches.empty())) {
    MessageUtil::debug(kSubsystem, 1, "INTERCEPTION INNER: %s (%d, %d)\n", gClassNameBuffer, matchResult & 1,
                       int(interceptionMatches.size()));
    if (!readBodyOnce(bytes, length, bodyStart, classFile, &bodyRead)) return;
    instrumentInterceptions(ctx, node, gClassNameBuffer, classFile, isRedefine, matchResult & 1,
                            &interceptionMatches);
    changed = true;
  }
  recordPendingHierarchy(node, isInterface, annotationMatches, interceptionMatches, pendingNames);
  const ConstantIndexList* otherSleep = otherSleepRefs.empty() ? nullptr : &otherSleepRefs;
  const ConstantIndexList* unsafePark = unsafeParkRefs.empty() ? nullptr : &unsafeParkRefs;

  // The configuration's exceptional methods of this class.
  const std::vector<MethodKey*>* exceptionalMethods = nullptr;
  if (filterState != 2 && !(packageExcluded && gAttachedWithClassSharing.load()) && !isInterface) {
    exceptionalMethods = exceptionalMethodsOf(gClassNameBuffer);
  }
  bool specialOrExceptional = special || exceptionalMethods != nullptr;
  bool cpuAllowed = !(excluded && !specialOrExceptional) && !oldInterface;
  bool cpuSwitchedOn = settings != nullptr && !settings->disableCPUProfiling && cpuModeInstrumentation;
  bool cpuDone = false;
  if (fullInstrumentation && cpuAllowed && cpuSwitchedOn && (filtersSet || (specialOrExceptional && excluded)) &&
      (classFile->super_class != 0)) {
    bool specialMode = specialOrExceptional && excluded;
    MessageUtil::debug(kSubsystem, 1, "%s: %s\n", specialMode ? "SPECIAL" : "INSTR", gClassNameBuffer);
    if (!readBodyOnce(bytes, length, bodyStart, classFile, &bodyRead)) return;
    instrumentClassForCpu(ctx, gClassNameBuffer, !excluded || special, specialMode, exceptionalMethods, otherSleep,
                          unsafePark, classFile, isRedefine);
    cpuDone = changed = true;
  } else if (fullInstrumentation && cpuAllowed && !cpuSwitchedOn && special) {
    addPendingSpecialClass(gClassNameBuffer);
  }
  if (fullInstrumentation && !cpuDone && (otherSleep != nullptr || unsafePark != nullptr)) {
    if (!readBodyOnce(bytes, length, bodyStart, classFile, &bodyRead)) return;
    instrumentClassForCpu(ctx, gClassNameBuffer, false, false, nullptr, otherSleep, unsafePark, classFile,
                          isRedefine);
    changed = true;
  }
  if (fullInstrumentation && isNetIOClass(gClassNameBuffer)) {
    MessageUtil::debug(kSubsystem, 1, "NETIO: %s\n", gClassNameBuffer);
    if (!readBodyOnce(bytes, length, bodyStart, classFile, &bodyRead)) return;
    instrumentNetIOClass(ctx, classFile, isRedefine);
    changed = true;
  }
  if (fullInstrumentation && (methodAnnotationFlag || !annotationMatches.empty())) {
    MessageUtil::debug(kSubsystem, 1, "INTERCEPTION ANNOTATION: %s (%d, %d)\n", gClassNameBuffer,
                       methodAnnotationFlag ? 1 : 0, int(annotationMatches.size()));
    if (!readBodyOnce(bytes, length, bodyStart, classFile, &bodyRead)) return;
    instrumentAnnotatedMethods(ctx, env, gClassNameBuffer, classFile, isRedefine, annotationMatches,
                               methodAnnotationFlag);
    changed = true;
  }
  if (fullInstrumentation && (matchResult & 2) != 0) {
    MessageUtil::debug(kSubsystem, 1, "INTERCEPTION OUTER: %s\n", gClassNameBuffer);
    if (!readBodyOnce(bytes, length, bodyStart, classFile, &bodyRead)) return;
    instrumentInterceptions(ctx, node, gClassNameBuffer, classFile, isRedefine, 2, nullptr);
    changed = true;
  }
  if (gJvmti11 && isLockSupport && fullInstrumentation && settings != nullptr && settings->utilConcurrentHandling) {
    MessageUtil::debug(kSubsystem, 1, "PARK2: %s\n", gClassNameBuffer);
    if (!readBodyOnce(bytes, length, bodyStart, classFile, &bodyRead)) return;
    instrumentLockSupport(ctx, classFile);
    changed = true;
  }
  bool utilConcurrent = fullInstrumentation && settings != nullptr && settings->utilConcurrentHandling;
  if (!gJvmti11 && utilConcurrent && startsWith(gClassNameBuffer, "java/util/concurrent/locks/AbstractQueued")) {
    MessageUtil::debug(kSubsystem, 1, "PARK: %s\n", gClassNameBuffer);
    if (!readBodyOnce(bytes, length, bodyStart, classFile, &bodyRead)) return;
    instrumentAbstractQueuedSynchronizer(classFile, gClassNameBuffer);
    changed = true;
  }
  if (!isRedefine && !fullInstrumentation && std::strcmp(gClassNameBuffer, "java/lang/Thread") == 0) {
    MessageUtil::debug(kSubsystem, 1, "PRE INSTRUMENT THREAD\n");
    if (!readBodyOnce(bytes, length, bodyStart, classFile, &bodyRead)) return;
    instrumentThreadClass(ctx, classFile, gClassNameBuffer);
    changed = true;
  }
  if (fullInstrumentation && std::strcmp(gClassNameBuffer, "java/lang/Object") == 0) {
    MessageUtil::debug(kSubsystem, 1, "INSTRUMENT OBJECT\n");
    if (!readBodyOnce(bytes, length, bodyStart, classFile, &bodyRead)) return;
    instrumentObjectConstructor(classFile, !gAttached && !gJava9Plus);
    changed = true;
  }
  // A retransformation gives String the members of its first load again,
  // and none when that load kept the class as it was.
  bool stringForwarder = false;
  bool isString = std::strcmp(gClassNameBuffer, "java/lang/String") == 0;
  if (isString && !gAttached && (!isRedefine || gStringRewritten.load())) {
    MessageUtil::debug(kSubsystem, 1, "INSTRUMENT STRING\n");
    if (!readBodyOnce(bytes, length, bodyStart, classFile, &bodyRead)) return;
    stringForwarder = instrumentStringClass(classFile, gJava9Plus);
    changed = true;
  }
  if (std::strcmp(gClassNameBuffer, "java/io/ObjectStreamClass") == 0) {
    MessageUtil::debug(kSubsystem, 1, "INSTRUMENT OBJECT STREAM CLASS\n");
    if (!readBodyOnce(bytes, length, bodyStart, classFile, &bodyRead)) return;
    instrumentObjectStreamClass(classFile);
    changed = true;
  }
  if (isRedefine && hasMarkedNative(classFile)) {
    if (!readBodyOnce(bytes, length, bodyStart, classFile, &bodyRead)) return;
    rewrapMarkedNatives(ctx, classFile);
    changed = true;
  }
  // Array allocations: every class but the agent's own (its callbacks must
  // not call themselves), whatever the exclusions and filters.
  const char* arrayCallee = (gArrayAllocRecording.load() || gArrayAllocTurningOn.load()) &&
                                    !startsWith(gClassNameBuffer, "com/mervolant/agent/")
                                ? arrayAllocationCallee()
                                : nullptr;
  if (arrayCallee != nullptr && classFile->getStatus() == STATUS_OK) {
    if (!readBodyOnce(bytes, length, bodyStart, classFile, &bodyRead)) return;
    for (std::size_t m = 0; m < classFile->methods.size(); ++m) {
      MethodInfo* method = classFile->methods[m];
      auto* code = static_cast<CodeAttribute*>(method->findAttribute("CodeAttribute"));
      if (code == nullptr || !containsArrayAllocation(code->getCode(), code->getCodeLength())) continue;
      MessageUtil::debug(kSubsystem, 20, "ARRAY: %s (%d)\n", gClassNameBuffer, int(m));
      instrumentArrayAllocations(classFile, method, arrayCallee);
      changed = true;
    }
  }
  if (fullInstrumentation && loadClassFlag && !isInterface &&
      std::strcmp(gClassNameBuffer, "com/ibm/oti/vm/BootstrapClassLoader") != 0) {
    MessageUtil::debug(kSubsystem, 1, "LOAD CLASS: %s\n", gClassNameBuffer);
    if (!readBodyOnce(bytes, length, bodyStart, classFile, &bodyRead)) return;
    instrumentClassLoader(classFile);
    changed = true;
  }
  if (!bodyRead || !changed) {
    gPendingMarks.clear();
    return;
  }
  std::uint8_t* written = nullptr;
  std::int32_t n = writeClassFile(&written, classFile);
  std::int32_t status = classFile->getStatus();
  if (written == nullptr || n <= 0) {
    if (status == STATUS_POOL_OVERFLOW) {
      MessageUtil::printMessage("WARNING: could not instrument class %s because constant pool would get too large",
                                gClassNameBuffer);
      MessageUtil::debug(kSubsystem, 1,
                         "WARNING: could not instrument class %s because constant pool would get too large\n",
                         gClassNameBuffer);
    } else {
      MessageUtil::printMessage("WARNING: could not instrument class %s (%d)", gClassNameBuffer, status);
      MessageUtil::debug(kSubsystem, 1, "WARNING: could not instrument class %s (%d)\n", gClassNameBuffer, status);
    }
    std::free(written);
    gPendingMarks.clear();
    return;
  }
  // The new code reaches the JVM now: the records may say so.
  gPendingMarks.commit(gRegistryRecords);
  gInstrumentedClasses.fetch_add(1, std::memory_order_relaxed);
  if (isString && !isRedefine) {
    gStringRewritten.store(true);
    // Only now may classes loaded before VM initialisation call it.
    if (stringForwarder) noteStringArrayForwarder();
  }
  if (saveClasses) {
    if (!gAgentOptions.saveAllClasses) saveClassFile(gClassNameBuffer, ".orig", bytes, length);
    saveClassFile(gClassNameBuffer, "", written, n);
  }
  *newBytes = written;
  *newLength = n;
}

} // namespace

void addPendingSpecialClass(const char* name) {
  String probe(name, std::int32_t(std::strlen(name)));
  if (gPendingSpecialClassSet.containsKey(&probe)) return;
  char* copy = copyText(name);
  gPendingSpecialClassSet.put(String::create(copy, std::int32_t(std::strlen(copy))), 1);
}

bool isPendingSpecialClass(const char* name) {
  String probe(name, std::int32_t(std::strlen(name)));
  return gPendingSpecialClassSet.containsKey(&probe);
}

void clearPendingSpecialClasses() {
  auto e = gPendingSpecialClassSet.enumerator();
  while (auto* entry = e.nextElement()) {
    auto* key = static_cast<String*>(entry->key);
    std::free(const_cast<char*>(key->chars));
    String::release(key);
  }
  gPendingSpecialClassSet.clear();
}

void transformClassFile(JNIEnv* env, const std::uint8_t* bytes, std::int32_t length, std::uint8_t** newBytes,
                        std::int32_t* newLength, bool isRedefine) {
  *newBytes = nullptr;
  *newLength = 0;
  if (bytes == nullptr || length <= 0 || gTransformDepth > 0) return;
  DepthGuard guard;
  ClassFile* classFile = ClassFile::create();
  transform(env, bytes, length, newBytes, newLength, isRedefine, classFile);
  MessageUtil::debug(kSubsystem, 2, "LOAD CLASS FINISHED: %s\n", gClassNameBuffer);
  // Also after a failed read: reset() makes the object reusable.
  ClassFile::release(classFile);
}

std::uint64_t instrumentedClassCount() { return gInstrumentedClasses.load(std::memory_order_relaxed); }

} // namespace mervolant

#include "instrument/InterceptionMethodIds.h"

#include <cstring>
#include <string>

#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/LockMask.h"
#include "core/MethodDesc.h"
#include "core/SessionLock.h"
#include "core/SessionSettings.h"
#include "instrument/ConfigurationUpdate.h"
#include "instrument/InterceptionRegistry.h"
#include "runtime/FatalAssert.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

std::atomic<std::int32_t> gSplittingCap{100};

namespace {

constexpr std::uint32_t kCappedClassKinds[3] = {CLASS_KIND_SPLIT_FILTERED, CLASS_KIND_SPLIT_UNFILTERED,
                                                 CLASS_KIND_ANNOTATION};
constexpr std::int32_t kInterceptionFlags = 0x4100;

int cappedClassSlot(std::int32_t kind) { return kind == 1 ? 0 : kind == 2 ? 1 : 2; }

int cappedMethodSlot(std::int32_t kind, std::int32_t subKind) {
  if (kind == 1) return 0;
  if (kind == 2) return 1;
  return subKind == 2 ? 3 : 2;
}

const char* cappedMethodName(int slot) {
  return slot <= 1 ? "capped method splits" : slot == 3 ? "RMI: capped nodes" : "HTTP: capped nodes";
}

int ownerSlot(std::int32_t kind) { return kind >= 1 && kind <= 3 ? kind - 1 : 3; }

// The records of the live class part, made on first use (under CLASS_LOCK).
InterceptionMethodRecords* liveRecords() {
  static InterceptionMethodRecords* records = nullptr;
  if (records == nullptr) {
    LiveClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
    if (part == nullptr) return nullptr;
    ClassData* const owners[4] = {part->pseudoClass(CLASS_KIND_SPLIT_FILTERED),
                                  part->pseudoClass(CLASS_KIND_SPLIT_UNFILTERED),
                                  part->pseudoClass(CLASS_KIND_SPLIT_SCRIPT), part->pseudoClass(CLASS_KIND_ANNOTATION)};
    records = new InterceptionMethodRecords(part, owners);
  }
  return records;
}

std::string utf(JNIEnv* env, jstring text) {
  if (text == nullptr) return std::string();
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) {
    env->ExceptionClear();
    return std::string();
  }
  std::string s(chars);
  env->ReleaseStringUTFChars(text, chars);
  return s;
}

} // namespace

bool splitCapApplies(std::int32_t kind, std::int32_t subKind) {
  return kind == 1 || kind == 2 || (kind == 0 && (subKind < 3 || subKind > 6));
}

InterceptionMethodRecords::InterceptionMethodRecords(ClassProfilingSession* part, ClassData* const owners[4])
    : _part(part) {
  for (int i = 0; i < 4; ++i) _owners[i] = owners[i];
}

ClassData* InterceptionMethodRecords::cappedClass(std::int32_t kind) {
  int slot = cappedClassSlot(kind);
  if (_cappedClasses[slot] == nullptr) {
    _cappedClasses[slot] = new ClassData("_cappedmv", int(kCappedClassKinds[slot]));
    if (_part != nullptr) _part->addClass(_cappedClasses[slot]);
  }
  return _cappedClasses[slot];
}

MethodDesc* InterceptionMethodRecords::cappedMethod(std::int32_t kind, std::int32_t subKind) {
  int slot = cappedMethodSlot(kind, subKind);
  if (_cappedMethods[slot] == nullptr) {
    const char* name = cappedMethodName(slot);
    _cappedMethods[slot] = new MethodDesc(cappedClass(kind), name, int(std::strlen(name)));
    if (_part != nullptr) _part->addMethod(_cappedMethods[slot]);
  }
  return _cappedMethods[slot];
}

MethodDesc* InterceptionMethodRecords::create(const char* name, std::int32_t kind, std::int32_t subKind,
                                              std::int32_t cap) {
  if (splitCapApplies(kind, subKind)) {
    if (_counter < cap) {
      ++_counter;
    } else {
      MessageUtil::debug(DEBUG_PROBES, 4, "CAPPED SPLIT METHOD %s %d %d\n", name, int(kind), int(subKind));
      return cappedMethod(kind, subKind);
    }
  }
  auto* record = new MethodDesc(_owners[ownerSlot(kind)], name, int(std::strlen(name)));
  if (_part != nullptr) _part->addMethod(record);
  return record;
}

jlong createInterceptionMethod(JNIEnv* env, jstring name, jint kind, jint subKind) {
  if (name == nullptr || env == nullptr) return 0;
  const char* chars = env->GetStringUTFChars(name, nullptr);
  MV_ASSERT_NOT_NULL(chars);
  MessageUtil::debug(DEBUG_PROBES, 4, "CREATING METHOD %s %d %d\n", chars, int(kind), int(subKind));
  MethodDesc* record = nullptr;
  {
    SessionLock hold(gSession, CLASS_LOCK, env);
    InterceptionMethodRecords* records = liveRecords();
    if (records != nullptr) record = records->create(chars, kind, subKind, gSplittingCap.load());
  }
  MessageUtil::debug(DEBUG_PROBES, 4, "CREATING METHOD DONE %s %p\n", chars, static_cast<void*>(record));
  env->ReleaseStringUTFChars(name, chars);
  return record != nullptr ? jlong(record->address()) : 0;
}

void resetSplittingCap(JNIEnv* env) {
  if (env == nullptr) return;
  jlong nodes[4] = {0, 0, 0, 0};
  {
    SessionLock hold(gSession, CLASS_LOCK, env);
    InterceptionMethodRecords* records = liveRecords();
    if (records != nullptr) {
      records->resetCounter();
      for (int i = 0; i < 4; ++i) {
        MethodDesc* node = records->cappedNode(i);
        nodes[i] = node != nullptr ? jlong(node->address()) : 0;
      }
    }
  }
  jclass probeHandlerClass = env->FindClass("com/mervolant/agent/probe/ProbeHandler");
  MV_ASSERT_NOT_NULL(probeHandlerClass);
  jmethodID resetMethod = env->GetStaticMethodID(probeHandlerClass, "resetSplittingCap", "(JJJJ)V");
  MV_ASSERT_NOT_NULL(resetMethod);
  env->CallStaticVoidMethod(probeHandlerClass, resetMethod, nodes[0], nodes[1], nodes[2], nodes[3]);
  if (env->ExceptionCheck()) env->ExceptionClear();
  env->DeleteLocalRef(probeHandlerClass);
}

jint addComplexityInterception(JNIEnv* env, jstring className, jstring methodName, jstring signature) {
  if (env == nullptr || className == nullptr || methodName == nullptr || signature == nullptr) return -1;
  std::string cls = utf(env, className);
  std::string method = utf(env, methodName);
  std::string desc = utf(env, signature);
  // The settings are replaced by a session start under CLASS_LOCK too.
  SessionLock hold(gSession, CLASS_LOCK, env);
  SessionSettings* settings = gSession->_settings;
  if (settings == nullptr) return -1;
  MethodSpec* spec = newMethodSpec(cls.c_str(), method.c_str(), desc.c_str(), false);
  // An equal entry stays (the table keeps its key object) and takes the id.
  MethodSpec* existing = settings->complexityMethods.get(spec);
  if (existing != nullptr) {
    deleteMethodSpec(spec);
    spec = existing;
  } else {
    settings->complexityMethods.put(spec, spec);
  }
  std::int32_t id = gNextComplexityIndex++;
  spec->interceptionId = id;
  registerInterception(spec->className, spec->name, spec->signature, id, kInterceptionFlags, nullptr, nullptr,
                       nullptr, 0, nullptr, 0, nullptr);
  return id - 20000;
}

} // namespace mervolant

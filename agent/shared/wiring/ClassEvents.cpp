/*
 * Feeds the class registry and the instrumentation from JVMTI class events, and puts wrappers
 * around two blocking natives so that a profiled thread's record shows the wait. A class passes
 * the file hook, which may replace its bytes, then the load event, which registers it, then the
 * prepare event, which asks for its record again with fields and picks up method ids. Those ids
 * link to the bind event: a native is wrapped if its id was stored before it binds. The bind event
 * keeps the VM's own function, which the wrapper calls between entering and leaving the sleep
 * state.
 */
#include "wiring/ClassEvents.h"

#include "core/RecordingState.h"
#include "heap/LiveHeapProfilingSession.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ClassData.h"
#include "core/JavaBridge.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LockMask.h"
#include "core/SessionLock.h"
#include "core/StartupState.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/ThreadLifecycle.h"
#include "instrument/ClassTransformer.h"
#include "instrument/HierarchyReports.h"
#include "mervolant/AgentNatives.h"
#include "mervolant/NativeSupport.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

// Filled by onClassPrepare or findSleepAndParkMethods, whichever finds the class first. While an
// id is null no bind event matches it, because onNativeMethodBind returns early for a null method.
std::atomic<jmethodID> gSleepMethodId{nullptr};
std::atomic<jmethodID> gParkMethodId{nullptr};

namespace {

using SleepNative = void(JNICALL*)(JNIEnv*, jclass, jlong);
using ParkNative = void(JNICALL*)(JNIEnv*, jobject, jboolean, jlong);

// Written by the bind event before the wrapper can be called.
std::atomic<SleepNative> gVmSleepNative{nullptr};
std::atomic<ParkNative> gVmParkNative{nullptr};

// The calling thread's record while it is profiled.
LiveThreadManager* profiledCurrentRecord() {
  // Null stands both for a thread without a record and for an excluded one, so the wrappers need a
  // single test.
  LiveThreadManager* record = getCurrentThreadRecord();
  return record != nullptr && !record->_excluded.load(std::memory_order_relaxed) ? record : nullptr;
}

} // namespace

void JNICALL onClassFileLoadHook(jvmtiEnv* ti, JNIEnv* env, jclass classBeingRedefined, jobject, const char*,
                                 jobject, jint length, const unsigned char* bytes, jint* newLength,
                                 unsigned char** newBytes) {
  LiveClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
  // Without a class session the lock is built on a null session, and the bytes still go to the
  // transformer.
  SessionLock hold(part != nullptr ? part->session() : nullptr, CLASS_LOCK, env);
  std::uint8_t* transformed = nullptr;
  std::int32_t transformedLength = 0;
  // JVMTI passes no class on a first load, so the last argument tells the transformer a
  // redefinition or retransformation from a load.
  transformClassFile(env, bytes, length, &transformed, &transformedLength, classBeingRedefined != nullptr);
  unsigned char* copy = nullptr;
  // JVMTI requires replacement bytes to come from its own Allocate, as the VM frees them itself.
  // The transformer's buffer belongs to the C heap, hence the copy. If the allocation fails the
  // class goes on with the bytes it came with.
  if (transformed != nullptr && transformedLength > 0 &&
      ti->Allocate(transformedLength, &copy) == JVMTI_ERROR_NONE && copy != nullptr) {
    std::memcpy(copy, transformed, static_cast<std::size_t>(transformedLength));
    *newBytes = copy;
    *newLength = transformedLength;
  } else {
    *newBytes = nullptr;
    *newLength = 0;
  }
  // Runs on both paths; free accepts the null left by a class that was not transformed.
  std::free(transformed);
}

CallStackTree* getLoadingThreadAllocNode(JNIEnv* env) {
  if (!gRecording.alloc.load(std::memory_order_relaxed)) return nullptr;
  LiveThreadManager* record = getAllocatingThreadRecord();
  if (record == nullptr) return nullptr;
  // Read with acquire because other threads also write this field, for example the stack sampler
  // when it resets a record to its root.
  return heapDumpAllocationNode(env, __atomic_load_n(&record->_currentNode, __ATOMIC_ACQUIRE), true);
}

void JNICALL onClassLoad(jvmtiEnv*, JNIEnv* env, jthread, jclass klass) {
  LiveClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
  jvmtiEnv* ti = jvmti();
  if (klass == nullptr || env == nullptr || part == nullptr || ti == nullptr) return;
  // The loading thread's allocation node makes the class object a recorded
  // allocation (none while allocation recording is off).
  ClassData* record = getClassData(klass, env, false, true, getLoadingThreadAllocNode(env));
  if (record == nullptr) {
    MessageUtil::debug(DEBUG_INSTRUMENTATION, 2, "CLASS LOAD WITHOUT CLASS DATA\n");
    return;
  }
  MessageUtil::debug(DEBUG_INSTRUMENTATION, 2, "CLASS LOAD %s\n", record->_name != nullptr ? record->_name : "");
  // Needs the registered name, so it comes after getClassData has delivered the record.
  resolvePendingClassRecords(env, klass, record->_name);

  jobject loader = nullptr;
  {
    SessionLock hold(part->session(), CLASS_LOCK, env);
    // The loader is fetched while class probes record, and otherwise stays null. JVMTI also
    // answers null for classes of the bootstrap loader, so those are not reported to the Java
    // half.
    if (gClassProbeRecording.load() && ti->GetClassLoader(klass, &loader) != JVMTI_ERROR_NONE) loader = nullptr;
  }
  // Java is called without a lock held; the method was bound at VM start.
  if (loader != nullptr) {
    if (agentClassSession != nullptr && registerClassLoadMethod != nullptr) {
      env->CallStaticVoidMethod(agentClassSession, registerClassLoadMethod, klass, loader);
      // An exception left pending here would surface in the application thread that is loading the
      // class.
      if (env->ExceptionCheck()) env->ExceptionClear();
    }
    env->DeleteLocalRef(loader);
  }
}

void JNICALL onClassPrepare(jvmtiEnv*, JNIEnv* env, jthread, jclass klass) {
  LiveClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
  jvmtiEnv* ti = jvmti();
  if (klass == nullptr || env == nullptr || part == nullptr || ti == nullptr) return;
  SessionLock hold(part->session(), CLASS_LOCK, env);
  // Unlike the load event this asks for the fields too. JVMTI lists fields and methods of a class
  // only once it is prepared, which is also why the method ids are taken here.
  ClassData* record = getClassData(klass, env, true, true, nullptr);
  if (record == nullptr) {
    MessageUtil::debug(DEBUG_INSTRUMENTATION, 2, "CLASS PREPARE WITHOUT CLASS DATA\n");
    return;
  }
  const char* name = record->_name != nullptr ? record->_name : "";
  MessageUtil::debug(DEBUG_INSTRUMENTATION, 2, "CLASS PREPARE %s\n", name);
  // Record names use dots, whereas FindClass in findSleepAndParkMethods needs slashes.
  if (std::strcmp(name, "java.lang.Thread") == 0) {
    gSleepMethodId.store(findMethodId(ti, klass, "sleep", "(J)V"));
  } else if (!gJvmti123 && std::strcmp(name, "sun.misc.Unsafe") == 0) {
    gParkMethodId.store(findMethodId(ti, klass, "park", "(ZJ)V"));
  }
}

void findSleepAndParkMethods(JNIEnv* env) {
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr || env == nullptr) return;
  auto remember = [&](const char* className, const char* name, const char* signature, std::atomic<jmethodID>& id) {
    // An id that the prepare event has already stored is kept.
    if (id.load() != nullptr) return;
    jclass klass = env->FindClass(className);
    if (klass == nullptr) {
      // A failed FindClass leaves a Java exception pending, and it has to go before the next class
      // is looked up.
      if (env->ExceptionCheck()) env->ExceptionClear();
      return;
    }
    id.store(findMethodId(ti, klass, name, signature));
    env->DeleteLocalRef(klass);
  };
  remember("java/lang/Thread", "sleep", "(J)V", gSleepMethodId);
  if (!gJvmti123) remember("sun/misc/Unsafe", "park", "(ZJ)V", gParkMethodId);
}

// Walks the class's own methods and compares name and signature as a pair, since overloads share a
// name. Looking for sleep with (J)V passes over sleep with (JI)V. A JVMTI failure and a missing
// method both give null.
jmethodID findMethodId(jvmtiEnv* ti, jclass klass, const char* name, const char* signature) {
  jint count = 0;
  jmethodID* methods = nullptr;
  if (ti->GetClassMethods(klass, &count, &methods) != JVMTI_ERROR_NONE) return nullptr;
  jmethodID found = nullptr;
  for (jint i = 0; i < count && found == nullptr; ++i) {
    char* methodName = nullptr;
    char* methodSignature = nullptr;
    if (ti->GetMethodName(methods[i], &methodName, &methodSignature, nullptr) != JVMTI_ERROR_NONE) continue;
    if (methodName != nullptr && methodSignature != nullptr && std::strcmp(methodName, name) == 0 &&
        std::strcmp(methodSignature, signature) == 0) {
      found = methods[i];
    }
    // Both strings are JVMTI allocations made anew in each round, so they are released whether or
    // not the method matched. The id kept in found does not depend on them or on the array.
    ti->Deallocate(reinterpret_cast<unsigned char*>(methodName));
    ti->Deallocate(reinterpret_cast<unsigned char*>(methodSignature));
  }
  ti->Deallocate(reinterpret_cast<unsigned char*>(methods));
  return found;
}

void JNICALL onNativeMethodBind(jvmtiEnv*, JNIEnv*, jthread, jmethodID method, void* address, void** newAddress) {
  if (method == nullptr || newAddress == nullptr) return;
  // The VM's address is stored before the wrapper is handed out, so a call through the wrapper
  // finds its target. For other methods newAddress is left untouched and the VM binds its own
  // choice.
  if (method == gParkMethodId.load()) {
    gVmParkNative.store(reinterpret_cast<ParkNative>(address));
    *newAddress = reinterpret_cast<void*>(&parkNativeWrapper);
  } else if (method == gSleepMethodId.load()) {
    gVmSleepNative.store(reinterpret_cast<SleepNative>(address));
    *newAddress = reinterpret_cast<void*>(&sleepNativeWrapper);
  }
}

void JNICALL sleepNativeWrapper(JNIEnv* env, jclass clazz, jlong millis) {
  // The record is looked up once and reused after the call. Enter and exit therefore stay paired
  // even if the thread's _excluded flag changes while it sleeps.
  LiveThreadManager* record = profiledCurrentRecord();
  if (record != nullptr) record->enterSleep();
  // An interrupted sleep returns with a Java exception pending; it is left in place for the Java
  // caller.
  if (SleepNative vm = gVmSleepNative.load()) vm(env, clazz, millis);
  if (record != nullptr) record->exitSleep();
}

void JNICALL parkNativeWrapper(JNIEnv* env, jobject unsafe, jboolean absolute, jlong time) {
  LiveThreadManager* record = profiledCurrentRecord();
  // Parking is entered as the same state as sleeping, with the same pairing as in
  // sleepNativeWrapper.
  if (record != nullptr) record->enterSleep();
  if (ParkNative vm = gVmParkNative.load()) vm(env, unsafe, absolute, time);
  if (record != nullptr) record->exitSleep();
}

void registerComponentType(JNIEnv* env, jclass target, jstring className, jint kind) {
  LiveClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
  if (jvmti() == nullptr || part == nullptr) return;
  // The record of the loaded class is updated first and does not need the class name. A call with
  // a null name ends after this step.
  if (ClassData* loaded = getClassData(target, env, false, false, nullptr)) {
    loaded->_kind = static_cast<std::uint32_t>(kind);
    loaded->_sent = 0;
  }
  if (className == nullptr) return;
  std::string name = javaStringUtf(env, className);
  registerClassWithKind(name.c_str(), kind);
}

void registerDisplayName(JNIEnv* env, jclass target, jstring className, jstring displayName, jint kind) {
  LiveClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
  if (jvmti() == nullptr || part == nullptr) return;
  std::string display = displayName != nullptr ? javaStringUtf(env, displayName) : std::string();
  if (ClassData* loaded = getClassData(target, env, false, false, nullptr)) {
    loaded->_kind = static_cast<std::uint32_t>(kind);
    loaded->_sent = 0;
    // A display name that the loaded class already has is kept, while the record found by name
    // below takes the new one on each call.
    if (loaded->_displayName == nullptr && displayName != nullptr) loaded->setDisplayName(display.c_str());
  }
  if (className == nullptr) return;
  std::string name = javaStringUtf(env, className);
  // Taken after the Java strings have been converted, so that string work stays outside
  // CLASS_LOCK.
  SessionLock hold(part->session(), CLASS_LOCK, env);
  ClassData* named = findOrCreateClassData(name.c_str(), static_cast<int>(name.size()), true);
  if (named == nullptr) return;
  named->_kind = static_cast<std::uint32_t>(kind);
  if (displayName != nullptr) named->setDisplayName(display.c_str());
  named->_sent = 0;
}

} // namespace mervolant

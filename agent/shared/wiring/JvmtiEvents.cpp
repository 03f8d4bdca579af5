#include "wiring/JvmtiEvents.h"

#include "heap/JniAllocationHooks.h"
#include "heap/LiveHeapProfilingSession.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "comm/CommState.h"
#include "comm/Communicator.h"
#include "comm/CommunicationEnd.h"
#include "comm/LiveCommunicator.h"
#include "comm/LiveRequests.h"
#include "core/AgentOptions.h"
#include "wiring/ClassEvents.h"
#include "core/JavaBridge.h"
#include "wiring/JvmtiPlan.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "wiring/LiveSamplerSession.h"
#include "core/LockSet.h"
#include "core/SessionSettings.h"
#include "wiring/Startup.h"
#include "wiring/StartupConfig.h"
#include "core/StartupState.h"
#include "wiring/VmDetection.h"
#include "cpu/MonitorEvents.h"
#include "cpu/ThreadLifecycle.h"
#include "instrument/JdkClassHooks.h"
#include "instrument/ExceptionProbe.h"
#include "instrument/ModuleReadability.h"
#include "instrument/Retransformation.h"
#include "mervolant/Natives.h"
#include "runtime/Clock.h"
#include "runtime/FatalAssert.h"
#include "runtime/MessageUtil.h"


namespace mervolant {

std::atomic<bool> gJniInterception{false};
std::atomic<bool> gHasShutdownActions{false};

namespace {

void printCapabilityBanner(jvmtiError err) {
  const char* stars = "*******************************************************************";
  MessageUtil::printMessage("%s", stars);
  MessageUtil::printMessage("ERROR: Could not get all profiling capabilities. (code: %d)", static_cast<int>(err));
  MessageUtil::printMessage("Some profiling functionality won't work correctly.");
  MessageUtil::printMessage("Please remove the gc vm options (-Xincgc, -XX:+UseConcMarkSweepGC).");
  MessageUtil::printMessage("%s", stars);
}

void requestCapabilities(jvmtiEnv* env, bool attach) {
  PlanInputs in;
  in.attach = attach;
  in.java9Plus = gJava9Plus;
  in.jvmti11 = gJvmti11;
  in.ibm = gIbmVm;
  in.disableNativeInstrumentation = gAgentOptions.disableNativeInstrumentation;
  jvmtiCapabilities set;
  std::memset(&set, 0, sizeof set);
  for (const CapabilityRequest& request : planCapabilities(in)) {
    if (request.freshSet) env->GetCapabilities(&set);
    set = unionOf(set, request.add);
    jvmtiError err = env->AddCapabilities(&set);
    switch (request.step) {
      case CapabilityStep::Profiling:
        if (err != JVMTI_ERROR_NONE) printCapabilityBanner(err);
        break;
      case CapabilityStep::ClassHook:
      case CapabilityStep::Exception:
        break;
      case CapabilityStep::NativePrefix:
        if (err == JVMTI_ERROR_NONE && env->SetNativeMethodPrefix("__vyk_nmp_") == JVMTI_ERROR_NONE) {
          MessageUtil::printMessage("Enabling native methods instrumentation.");
          gNativeMethodInstrumentation.store(true);
        }
        break;
      case CapabilityStep::Retransform:
        if (err == JVMTI_ERROR_NONE) MessageUtil::printMessage("Can retransform classes.");
        break;
      case CapabilityStep::RetransformAny:
        if (err == JVMTI_ERROR_NONE) MessageUtil::printMessage("Can retransform any class.");
        break;
      case CapabilityStep::EarlyClassHook:
        if (err != JVMTI_ERROR_NONE) MessageUtil::printMessage("Cannot generate early class hook events.");
        break;
    }
  }
}

} // namespace

bool enableCapabilitiesAndEvents(bool attach) {
  jvmtiEnv* env = jvmti();
  requestCapabilities(env, attach);
  jvmtiCapabilities granted;
  std::memset(&granted, 0, sizeof granted);
  gThreadCpuTime.store(isThreadCpuTimePlatform() && env->GetCapabilities(&granted) == JVMTI_ERROR_NONE &&
                       granted.can_get_current_thread_cpu_time);

  // The callbacks are installed before the events are enabled, so that no
  // event delivered in between is lost (on attach the VM is already running).
  jvmtiEventCallbacks callbacks;
  std::memset(&callbacks, 0, sizeof callbacks);
  callbacks.VMInit = &onVMInit;
  callbacks.VMDeath = &onVMDeath;
  callbacks.ClassLoad = &onClassLoad;
  callbacks.ClassPrepare = &onClassPrepare;
  callbacks.ClassFileLoadHook = &onClassFileLoadHook;
  callbacks.NativeMethodBind = &onNativeMethodBind;
  callbacks.ThreadStart = &onThreadStart;
  callbacks.ThreadEnd = &onThreadEnd;
  callbacks.MonitorContendedEnter = &onMonitorContendedEnter;
  callbacks.MonitorContendedEntered = &onMonitorContendedEntered;
  callbacks.MonitorWait = &onMonitorWait;
  callbacks.MonitorWaited = &onMonitorWaited;
  // The exception probe switches its event itself.
  callbacks.Exception = &onException;
  callbacks.ObjectFree = &onObjectFree;
  callbacks.VMObjectAlloc = &onVMObjectAlloc;
  if (env->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof callbacks)) != JVMTI_ERROR_NONE) return false;

  // Monitor recording is off at start-up; switching it on enables the
  // monitor events itself.
  for (const EventSetting& e : planEvents(gAgentOptions.threadProfiling.load(), false)) {
    env->SetEventNotificationMode(e.mode, e.event, nullptr);
  }
  return true;
}

void JNICALL onObjectFree(jvmtiEnv*, jlong tag) { handleObjectFree(static_cast<std::uint64_t>(tag)); }

void JNICALL onVMObjectAlloc(jvmtiEnv*, JNIEnv* env, jthread, jobject object, jclass clazz, jlong size) {
  handleVMObjectAlloc(env, object, clazz, size);
}

void initVMDependentState(JNIEnv* env) {
  jvmtiEnv* ti = jvmti();
  createLockSetMonitors(ti);

  char* javaVersion = getSystemProperty(env, "java.version");
  if (javaVersion != nullptr) {
    replaceSessionString(gSession->_versionString, javaVersion);
    std::free(javaVersion);
  }

  std::optional<std::string> vmVersion = jvmtiSystemProperty(ti, "java.vm.version");
  bool printDisabled = false;
  gJniInterception.store(
      jniInterceptionFor(vmVersion ? vmVersion->c_str() : nullptr, gAgentOptions.jniInterception, &printDisabled));
  if (printDisabled) MessageUtil::printMessage("JNI allocation interception disabled. Fixed in JDK 1.5.0_03.");
  if (gJniInterception.load()) installJniAllocationHooks();

  gVmStartTime.store(currentTimeMicros());
}

void applySystemProperties(JNIEnv* env) {
  std::vector<SystemProperty>& list = gAgentOptions.systemProperties;
  if (list.empty()) return;
  MessageUtil::printMessage("Updating system properties");
  jclass systemClass = env->FindClass("java/lang/System");
  MV_ASSERT_NOT_NULL(systemClass);
  jmethodID setPropertyMethod =
      env->GetStaticMethodID(systemClass, "setProperty", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;");
  MV_ASSERT_NOT_NULL(setPropertyMethod);
  for (const SystemProperty& p : list) {
    MessageUtil::debug(DEBUG_ANY, 1, "Setting system property %s=%s\n", p.name.c_str(), p.value.c_str());
    jstring name = javaStringFromUtf8(env, p.name);
    jstring value = javaStringFromUtf8(env, p.value);
    if (name != nullptr && value != nullptr) {
      jobject previous = env->CallStaticObjectMethod(systemClass, setPropertyMethod, name, value);
      if (env->ExceptionCheck()) env->ExceptionClear();
      if (previous != nullptr) env->DeleteLocalRef(previous);
    } else if (env->ExceptionCheck()) {
      env->ExceptionClear();
    }
    if (name != nullptr) env->DeleteLocalRef(name);
    if (value != nullptr) env->DeleteLocalRef(value);
  }
  list.clear();
  env->DeleteLocalRef(systemClass);
}

void callHandleShutdownActions(JNIEnv* env) {
  if (!gHasShutdownActions.load()) return;
  resolveSessionJavaIds(env);
  gHasShutdownActions.store(false);
  if (handleShutdownActionsMethod != nullptr) {
    env->CallStaticVoidMethod(agentClassSession, handleShutdownActionsMethod);
    if (env->ExceptionCheck()) env->ExceptionClear();
  }
}

void JNICALL onVMInit(jvmtiEnv* ti, JNIEnv* env, jthread thread) {
  MessageUtil::printMessage("VM initialized");
  // Before classes are instrumented in full.
  grantCalleeReadability(ti, env);
  // The allocation hooks behind String.mervolantCallAgent may call the Java
  // half from now on.
  prepareAllocationHooks(env, &Java_com_mervolant_agent_AllocationCallee_registerAllocation0);
  gVmLive.store(true);
  initVMDependentState(env);
  // Classes of the primordial phase were loaded before any class event.
  registerLoadedClasses(env);
  findSleepAndParkMethods(env);

  std::optional<std::string> name = jvmtiSystemProperty(ti, "java.vm.name");
  std::optional<std::string> vendor = jvmtiSystemProperty(ti, "java.vm.vendor");
  if ((vendor && vendor->compare(0, 3, "BEA") == 0) || (name && name->compare(0, 14, "Oracle JRockit") == 0)) {
    if (!gJRockitVm.load()) MessageUtil::printMessage("JRockit VM detected");
    // This VM sends no ThreadStart for its initial thread: the thread code
    // registers the VMInit thread here.
    (void)thread;
    gJRockitVm.store(true);
  }

  // The main thread's ThreadStart follows VMInit; its record reads these.
  updateThreadRecordSettings();
  resolveSessionJavaIds(env);
  applySystemProperties(env);
  env->CallStaticVoidMethod(agentClassSession, vmInitMethod, JNI_FALSE);
  clearJavaException(env);
  // Java 9 and later loaded the base classes before the hook could change them.
  if (gJava9Plus) retransformBaseClasses(env, true);
  startCommThread(env);
  // With nowait a front end may already be replacing the settings.
  if (gStartupConfigApplied.exchange(false)) {
    callUpdateConfig(env, gSession, true);
    startRecordingsOnStartup(gSession, env);
  }
}

void JNICALL onVMDeath(jvmtiEnv*, JNIEnv* env) {
  // Cleared before the state is read: a disconnect from now on ends the wait.
  clearTimedWaitWake();
  Communicator* communicator = gSession->currentCommunicator();
  bool keepAlive = communicator != nullptr && gKeepVmAliveWish.load();
  // Set before the state is read: a disconnect that comes in between then
  // runs the clean-up itself instead of leaving it to nobody (running it
  // twice is harmless).
  if (keepAlive) gCleanUpOnDisconnect.store(true);
  if (keepAlive && communicator->getState() == COMM_SESSION_STARTED) {
    // The disconnect runs the clean-up.
    timedWait(gSession, 0, env);
  } else {
    callHandleShutdownActions(env);
    cleanUpSession();
  }
  // The VM's exit waits for threads in native code: the communication
  // thread must not be left in accept or receive.
  endCommunicationThread(kCommThreadEndWaitMs);
  stopSampler(env);
}

} // namespace mervolant

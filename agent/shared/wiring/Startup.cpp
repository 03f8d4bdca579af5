#include "wiring/Startup.h"

#include "heap/LiveHeapdump.h"
#include "heap/JniAllocationHooks.h"
#include "heap/LiveHeapProfilingSession.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "comm/Communicator.h"
#include "comm/CommunicationEnd.h"
#include "comm/LiveCommunicator.h"
#include "comm/LiveRequests.h"
#include "core/AgentOptions.h"
#include "core/JavaBridge.h"
#include "wiring/JvmtiEvents.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "wiring/LiveSamplerSession.h"
#include "core/LockSet.h"
#include "wiring/StartupConfig.h"
#include "core/StartupState.h"
#include "instrument/JdkClassHooks.h"
#include "instrument/ModuleReadability.h"
#include "instrument/ConfigurationUpdate.h"
#include "instrument/Retransformation.h"
#include "mervolant/Natives.h"
#include "wiring/VmDetection.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/InstrumentedCalls.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/ThreadLifecycle.h"
#include "platform/ModulePath.h"
#include "platform/Process.h"
#include "runtime/FatalAssert.h"
#include "runtime/MessageUtil.h"
#include "runtime/TempFiles.h"
#include "runtime/WideString.h"

#include "core/SessionSettings.h"

namespace mervolant {

namespace {

constexpr jint kJvmtiVersions[] = {0x30090000, 0x30010100, 0x30010000};

const char* textOrNull(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

void detectVmAndVersion(jvmtiEnv* env) {
  std::optional<std::string> name = jvmtiSystemProperty(env, "java.vm.name");
  std::optional<std::string> version = jvmtiSystemProperty(env, "java.vm.version");
  std::optional<std::string> specVersion = jvmtiSystemProperty(env, "java.vm.specification.version");
  jint number = 0;
  std::optional<jint> jvmtiVersion;
  if (env->GetVersionNumber(&number) == JVMTI_ERROR_NONE) jvmtiVersion = number;

  VmTraits t = detectVm(textOrNull(name), textOrNull(version), textOrNull(specVersion), jvmtiVersion);
  if (t.ibm) {
    gJvmtiThreadStates = false;
    gIbmVm = true;
    MessageUtil::printMessage("Thread status info workaround enabled.");
  } else if (t.jrockit) {
    MessageUtil::printMessage("JRockit VM detected");
    gJRockitVm.store(true);
  }
  replaceSessionString(gSession->_vmName, textOrNull(name));
  replaceSessionString(gSession->_versionString, textOrNull(version));
  if (t.java9Plus) {
    MessageUtil::printMessage("Java 9+ detected.");
    gJava9Plus = true;
  }
  if (t.jvmti11) {
    gJvmti11 = true;
    gSession->_jvmti11 = true;
    if (t.fullJvmti11) {
      gSession->_fullJvmti11 = true;
      MessageUtil::printMessage("JVMTI version 1.1 detected.");
    } else {
      gRestrictedJvmti = true;
      MessageUtil::printMessage("Restricted JVMTI version 1.1 detected.");
    }
  }
  gJvmti123 = t.jvmti123;
}

void callAttachManagerInit(JNIEnv* env) {
  jclass attachManagerClass = env->FindClass("com/mervolant/agent/AttachManager");
  MV_ASSERT_NOT_NULL(attachManagerClass);
  jmethodID initMethod = env->GetStaticMethodID(attachManagerClass, "init", "(Ljava/lang/String;)V");
  MV_ASSERT_NOT_NULL(initMethod);
  jstring loc = nullptr;
  if (gAgentOptions.hasLoc) {
    loc = javaStringFromUtf8(env, gAgentOptions.loc);
    if (loc == nullptr) clearJavaException(env);  // init then gets null
  }
  env->CallStaticVoidMethod(attachManagerClass, initMethod, loc);
  clearJavaException(env);
  if (loc != nullptr) env->DeleteLocalRef(loc);
  env->DeleteLocalRef(attachManagerClass);
}

std::string threadName(jvmtiEnv* ti, jthread thread) {
  jvmtiThreadInfo info;
  std::memset(&info, 0, sizeof info);
  std::string name;
  if (ti->GetThreadInfo(thread, &info) == JVMTI_ERROR_NONE) {
    if (info.name != nullptr) {
      name = info.name;
      ti->Deallocate(reinterpret_cast<unsigned char*>(info.name));
    }
  }
  return name;
}

// The record in the thread's storage, or a new one.
LiveThreadManager* existingOrNewThreadRecord(jvmtiEnv* ti, jthread thread, JNIEnv* env) {
  void* stored = nullptr;
  if (ti->GetThreadLocalStorage(thread, &stored) == JVMTI_ERROR_NONE && stored != nullptr) {
    return static_cast<LiveThreadManager*>(stored);
  }
  return createThreadRecord(thread, env);
}

// Seeds the threads that already run: each is suspended (all but the calling
// thread) while its state is taken.
void seedRunningThreads(jvmtiEnv* ti, JNIEnv* env) {
  jthread current = nullptr;
  ti->GetCurrentThread(&current);
  jvmtiCapabilities caps;
  std::memset(&caps, 0, sizeof caps);
  ti->GetCapabilities(&caps);
  caps.can_suspend = 1;
  jvmtiError err = ti->AddCapabilities(&caps);
  if (err != JVMTI_ERROR_NONE) {
    MessageUtil::printMessage("ERROR: Could not get suspend capability (%d).", static_cast<int>(err));
    MessageUtil::printMessage("Probably you are connecting to a process being debugged.");
    MessageUtil::printMessage("Some initial information might be incorrect.");
  }

  jint count = 0;
  jthread* threads = nullptr;
  bool haveThreads = ti->GetAllThreads(&count, &threads) == JVMTI_ERROR_NONE;
  if (!haveThreads) {
    MessageUtil::printMessage("Could not get all threads");
    count = 0;
  }
  std::vector<jthread> selected;
  std::vector<LiveThreadManager*> records;
  for (jint i = 0; i < count; ++i) {
    LiveThreadManager* record = existingOrNewThreadRecord(ti, threads[i], env);
    if (record == nullptr || record->_excluded.load()) continue;
    if (current != nullptr && env->IsSameObject(threads[i], current)) continue;
    selected.push_back(threads[i]);
    records.push_back(record);
  }
  std::vector<jvmtiError> results(selected.size(), JVMTI_ERROR_NONE);
  if (!selected.empty()) {
    err = ti->SuspendThreadList(static_cast<jint>(selected.size()), selected.data(), results.data());
    if (err != JVMTI_ERROR_NONE) {
      MessageUtil::printMessage("Could not suspend threads (%d).", static_cast<int>(err));
      results.assign(selected.size(), err);
    }
  }

  if (!enableCapabilitiesAndEvents(true)) {
    MessageUtil::printMessage("Error enabling events. Aborting.");
    platform::abortProcess();
  }
  if (haveThreads) {
    std::vector<jthread> suspended;
    for (std::size_t i = 0; i < selected.size(); ++i) {
      jint state = 0;
      if (ti->GetThreadState(selected[i], &state) == JVMTI_ERROR_NONE) {
        char code = seededStateCode(state);
        if (code != 0) {
          records[i]->_stateCode.store(static_cast<std::uint8_t>(code));
          records[i]->_samplerStateOnly = true;
          if (MessageUtil::isDebugEnabled(DEBUG_ANY, 1)) {
            MessageUtil::debug(DEBUG_ANY, 1, "Seeded thread %s with state %c\n", threadName(ti, selected[i]).c_str(), code);
          }
        }
      }
      countNetIoFrames(records[i], selected[i], env);
      // Only threads this start-up suspended are resumed: a thread that a
      // debugger holds stays suspended.
      if (results[i] == JVMTI_ERROR_NONE) suspended.push_back(selected[i]);
    }
    if (!suspended.empty()) {
      std::vector<jvmtiError> resumeResults(suspended.size());
      if (ti->ResumeThreadList(static_cast<jint>(suspended.size()), suspended.data(), resumeResults.data()) !=
          JVMTI_ERROR_NONE) {
        MessageUtil::printMessage("Could not resume threads.");
      }
    }
    for (jint i = 0; i < count; ++i) env->DeleteLocalRef(threads[i]);
    ti->Deallocate(reinterpret_cast<unsigned char*>(threads));
  }
  if (current != nullptr) env->DeleteLocalRef(current);
}

void attachRoad(JavaVM* vm, jvmtiEnv* ti) {
  gAgentOptions.nowait.store(true);
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK || env == nullptr) {
    MessageUtil::printMessage("Could not get JNIEnv");
    return;
  }
  grantCalleeReadability(ti, env);
  prepareAllocationHooks(env, &Java_com_mervolant_agent_AllocationCallee_registerAllocation0);
  initVMDependentState(env);
  applySystemProperties(env);
  callAttachManagerInit(env);

  gSession->lock(CLASS_LOCK | THREAD_LOCK, env);
  seedRunningThreads(ti, env);
  gSession->unlock(CLASS_LOCK | THREAD_LOCK, env);
  // The JDK classes the transformer hooks were loaded before the agent came;
  // retransformed without the locks and with every thread running (the
  // class-load hook takes CLASS_LOCK on this thread).
  retransformBaseClasses(env, false);
  // The classes loaded before the agent came (the class events are on now).
  registerLoadedClasses(env);

  startCommThread(env);
  if (gAgentOptions.offline) {
    applyConfiguration(gSession->_classSession, nullptr, gSession->_settings, nullptr, env);
    startRecordingsOnStartup(gSession, env);
  }
}

} // namespace

char seededStateCode(jint state) {
  if (state & JVMTI_THREAD_STATE_RUNNABLE) return '?';
  if (state & JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER) return '@';
  if (state & JVMTI_THREAD_STATE_WAITING) return 'A';
  return 0;
}

std::string agentJarPathFor(const std::string& libraryPath) {
  std::string dir = platform::parentDirectory(platform::parentDirectory(libraryPath));
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir + "agent.jar";
}

void addAgentJarToBootClassPath() {
  std::string library = platform::pathOfThisModule();
  if (library.empty()) {
    MessageUtil::printMessage("Could not get module handle");
    platform::abortProcess();
  }
  std::string jar = agentJarPathFor(library);
  gAgentJarPath = new std::u16string(utf8ToUtf16(jar.data(), jar.size()));
  jvmtiError err = jvmti()->AddToBootstrapClassLoaderSearch(jar.c_str());
  if (err != JVMTI_ERROR_NONE) {
    MessageUtil::printMessage("could not add %s to boot class loader %d\n", jar.c_str(), static_cast<int>(err));
  }
}

jthread newJavaThread(JNIEnv* env, const char* name) {
  jclass threadClass = env->FindClass("java/lang/Thread");
  MV_ASSERT_NOT_NULL(threadClass);
  jmethodID initMethod = env->GetMethodID(threadClass, "<init>", "(Ljava/lang/String;)V");
  MV_ASSERT_NOT_NULL(initMethod);
  jstring threadName = env->NewStringUTF(name);
  jthread threadObject = env->NewObject(threadClass, initMethod, threadName);
  MV_ASSERT_NOT_NULL(threadObject);
  env->DeleteLocalRef(threadName);
  env->DeleteLocalRef(threadClass);
  return threadObject;
}

void startCommThread(JNIEnv* env) {
  const AgentOptions& o = gAgentOptions;
  if (o.offline || o.nowait.load()) {
    if (gSession->_settings != nullptr && gSession->_settings->configured) reportModeAndStartSampler(gSession, env);
    if (o.offline) return;
  }
  // Any disconnect sets the wake flag, so that a connection that closes and
  // is replaced by the next communicator between two polls still ends the
  // wait below.
  clearTimedWaitWake();
  jthread thread = newJavaThread(env, "_mervolant_native_comm");
  // Marked before it runs: the end of the VM waits for a thread that is
  // still starting, too.
  markCommThreadStarted();
  jvmtiError err = jvmti()->RunAgentThread(thread, &commThreadMain, nullptr, JVMTI_THREAD_NORM_PRIORITY);
  env->DeleteLocalRef(thread);
  if (err != JVMTI_ERROR_NONE) {
    markCommThreadEnded();
    // Without the communication thread no front end can connect: waiting for
    // one would hold the VM at its start for ever.
    MessageUtil::printMessage("Could not start thread %s (code: %d).", "_mervolant_native_comm", static_cast<int>(err));
    return;
  }

  if (!o.nowait.load()) {
    MessageUtil::printMessage("Waiting for a connection from the Mervolant GUI ...");
    for (;;) {
      Communicator* communicator = gSession->currentCommunicator();
      if (communicator == nullptr || communicator->getState() != COMM_WAITING || isTimedWaitWakeSet()) break;
      timedWait(gSession, 100, env);
    }
  }
}

void reportModeAndStartSampler(LiveProfilingSession* session, JNIEnv* env) {
  SessionSettings* s = session->_settings;
  gChronoHeap.store(s->chronoHeap);
  switch (session->getCpuMode()) {
    case CPU_MODE_DYNAMIC_INSTRUMENTATION:
      MessageUtil::printMessage("Using dynamic instrumentation");
      s->showSubclassMethods = false;
      break;
    case CPU_MODE_SAMPLING:
      MessageUtil::printMessage("Using sampling (%d ms)", static_cast<int>(s->samplingFrequency));
      s->showSubclassMethods = false;
      break;
    default:
      MessageUtil::printMessage("Using full instrumentation");
      if (s->showSubclassMethods) MessageUtil::printMessage("Recording concrete subclasses");
      break;
  }
  MessageUtil::printMessage(s->timeType == 1 ? "Time measurement: elapsed time" : "Time measurement: estimated cpu time");
  MessageUtil::printMessage(s->disableCPUProfiling ? "CPU profiling disabled" : "CPU profiling enabled");
  // The first configured session creates the sampler part and its thread;
  // a running sampler takes the new interval.
  startSampler(session, env);
  session->_sessionState = 2;
}

void JNICALL commThreadMain(jvmtiEnv*, JNIEnv* env, void*) {
  jclass probeHandlerClass = env->FindClass("com/mervolant/agent/probe/ProbeHandler");
  MV_ASSERT_NOT_NULL(probeHandlerClass);
  jmethodID getter =
      env->GetStaticMethodID(probeHandlerClass, "getJavaCollector", "()Lcom/mervolant/agent/probe/JavaCollector;");
  MV_ASSERT_NOT_NULL(getter);
  jobject javaCollector = env->CallStaticObjectMethod(probeHandlerClass, getter);
  clearJavaException(env);
  MV_ASSERT_NOT_NULL(javaCollector);
  env->DeleteLocalRef(probeHandlerClass);
  jobject collector = env->NewGlobalRef(javaCollector);
  env->DeleteLocalRef(javaCollector);
  runCommLoop(env, collector);
  MessageUtil::debug(DEBUG_COMMUNICATION, 1, "communication thread ended\n");
  markCommThreadEnded();
}

void JNICALL samplerThreadMain(jvmtiEnv*, JNIEnv* env, void*) {
  LiveSamplerSession* sampler = liveSampler();
  MV_ASSERT_NOT_NULL(sampler);
  sampler->run(env);
}

void startAgent(JavaVM* vm, char* options, bool attach) {
  if (gJvmtiEnv.load(std::memory_order_acquire) != nullptr) {
    // The library is loaded into this VM already (a second attach, or an
    // attach after -agentpath): starting again would rebuild the lock set,
    // the settings and the communicator under the running agent threads.
    MessageUtil::printMessage("Native library already initialized, options ignored.");
    return;
  }
  gAttached = attach;
  MessageUtil::printMessage("Protocol version %d", kProtocolVersion);

  jvmtiEnv* ti = nullptr;
  jint answer = JNI_EVERSION;
  for (jint version : kJvmtiVersions) {
    answer = vm->GetEnv(reinterpret_cast<void**>(&ti), version);
    if (answer != JNI_EVERSION) break;
  }
  if (answer != JNI_OK || ti == nullptr) {
    MessageUtil::printMessage("The Java Virtual Machine Tool Interface (JVMTI) is not present. Exiting.");
    platform::exitProcessNow(1);
  }
  gJvmtiEnv.store(ti, std::memory_order_release);

  detectVmAndVersion(ti);
  parseOptions(gSession, options);

  if (attach) {
    gVmLive.store(true);
    gHasStartupConfig.store(false);
  } else {
    gArrayAllocRecording.store(!gAgentOptions.disableArrayAlloc);
  }

  gSession->_settings = new SessionSettings();
  getTempDir(nullptr, ti);

  addAgentJarToBootClassPath();

  jvmtiError err = createStartupMonitor(ti);
  if (err != JVMTI_ERROR_NONE) {
    MessageUtil::printMessage("Could not initialize %s (code: %d). Aborting", "monitor", static_cast<int>(err));
    platform::exitProcessNow(1);
  }
  MessageUtil::printMessage(sizeof(void*) == 8 ? "64-bit library" : "32-bit library");

  // The session parts, in this order, each stored in the session as it is
  // built: the class registry; the start-up configuration (which may end the
  // process); the communicator for the session's port; the heap part; no
  // sampler part yet; the CPU part; the heap-dump part.
  gSession->_classSession = new LiveClassProfilingSession(gSession);
  loadStartupConfig(gSession);
  gSession->_communicator = new LiveCommunicator(gSession, gSession->_port);
  gSession->_heapSession = new LiveHeapProfilingSession(gSession);
  gSession->_cpuSession = new CpuProfilingSession(gSession, getTempDir(nullptr, ti));
  applyCpuModeToRecording(gSession->getCpuMode(), false);
  gSession->_heapdump = new LiveHeapdump(gSession);

  if (!attach) {
    if (!enableCapabilitiesAndEvents(false)) {
      MessageUtil::printMessage("Error enabling events. Aborting.");
      platform::abortProcess();
    }
  } else {
    attachRoad(vm, ti);
  }
  MessageUtil::printMessage("Native library initialized");
}

} // namespace mervolant

#include "cpu/ThreadLifecycle.h"
#include "comm/LiveRequests.h"

#include "heap/Heapdump.h"
#include "heap/LiveHeapProfilingSession.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <jvmti.h>

#include "comm/CommState.h"
#include "comm/Communicator.h"
#include "comm/LiveCommunicator.h"
#include "core/AgentOptions.h"
#include "core/JavaBridge.h"
#include "core/LoadedClasses.h"
#include "core/ClassProfilingSession.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/SessionLock.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/CpuRecording.h"
#include "runtime/CharVectorDataWriter.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "core/UpwardCalls.h"
#include "cpu/MonitorEvents.h"
#include "instrument/ConfigurationUpdate.h"
#include "platform/Files.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/FatalAssert.h"
#include "runtime/MessageUtil.h"
#include "runtime/TempFiles.h"

#include "runtime/Clock.h"

namespace mervolant {

std::atomic<bool> gFrontEndConnected{false};
std::atomic<bool> gKeepVmAliveWish{false};
std::atomic<bool> gCleanUpOnDisconnect{false};
std::atomic<bool> gFrontEndAttached{false};
std::atomic<bool> gSessionCleanedUp{false};
std::atomic<bool> gSessionWasStarted{false};
std::atomic<std::int32_t> gExitMode{1};
std::atomic<std::int32_t> gCommunicatorPort{0};
std::atomic<bool> gClassSharing{false};

namespace {

// The header-tail flags "allocations were recorded" and "monitor recording
// was switched on".
constexpr int kHadMonitorData = 2;

// Local references that the probe switches of a recording request may use.
constexpr jint kProbeRecordingFrame = 500;

// Chunks in which files are copied into a reply.
constexpr int kFileChunk = 20480;


// A method set as the entries of the Java half's id array.
std::vector<MethodIdEntry> methodIdEntries(const MethodSpecSet& set) {
  std::vector<MethodIdEntry> entries;
  auto e = set.enumerator();
  while (auto* entry = e.nextElement()) {
    MethodSpec* spec = entry->value;
    if (spec == nullptr) continue;
    // Filtered classes are known to the class registry; without it no class
    // counts as filtered.
    entries.push_back(MethodIdEntry{spec->index, spec->interceptionId, false});
  }
  return entries;
}

// The pending descriptor tail (methods, 0, classes, 0) of the session's
// class part; empty without one.
void writePendingDescriptors(ProfilingSession* session, DataWriter* writer) {
  if (session != nullptr && session->_classSession != nullptr) {
    session->_classSession->writeNewDescriptors(writer);
    return;
  }
  writer->writeByte(0);
  writer->writeByte(0);
}

} // namespace

const char* trimmedSignature(const char* signature, int* length) {
  int n = signature != nullptr ? static_cast<int>(std::strlen(signature)) : 0;
  if (n < 2) {
    *length = 0;
    return "";
  }
  *length = n - 2;
  return signature + 1;
}

// ---------------------------------------------------------------- Java half

char* getSystemProperty(JNIEnv* env, const char* name) {
  static jclass systemClass = nullptr;
  static jmethodID getPropertyMethod = nullptr;
  if (systemClass == nullptr) {
    jclass systemClassLocal = env->FindClass("java/lang/System");
    MV_ASSERT_NOT_NULL(systemClassLocal);
    systemClass = static_cast<jclass>(env->NewGlobalRef(systemClassLocal));
    MV_ASSERT_NOT_NULL(systemClass);
    env->DeleteLocalRef(systemClassLocal);
    getPropertyMethod = env->GetStaticMethodID(systemClass, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    MV_ASSERT_NOT_NULL(getPropertyMethod);
  }
  jstring key = env->NewStringUTF(name);
  auto value = static_cast<jstring>(env->CallStaticObjectMethod(systemClass, getPropertyMethod, key));
  clearJavaException(env);
  env->DeleteLocalRef(key);
  if (value == nullptr) return nullptr;
  const char* chars = env->GetStringUTFChars(value, nullptr);
  char* copy = chars != nullptr ? strdup(chars) : nullptr;
  if (chars != nullptr) env->ReleaseStringUTFChars(value, chars);
  env->DeleteLocalRef(value);
  return copy;
}

void callEnableTriggers(JNIEnv* env, bool on) {
  if (env == nullptr) return;
  resolveSessionJavaIds(env);
  env->CallStaticVoidMethod(controllerClass, enableTriggersMethod, static_cast<jboolean>(on));
  clearJavaException(env);
}

void enableTriggerGroups(DataReader* reader, DataWriter* writer) {
  JNIEnv* env = writer->getEnv();
  bool on = reader->readByte() != 0;
  std::int32_t n = reader->readInt();
  if (env == nullptr) return;
  resolveSessionJavaIds(env);
  // Stops when the payload runs out, whatever count it announced.
  for (std::int32_t i = 0; i < n && !reader->isFailed(); ++i) {
    char* name = reader->readString();
    if (reader->isFailed()) {
      std::free(name);
      break;
    }
    jstring text = javaStringFromUtf8(env, name);
    env->CallStaticVoidMethod(controllerClass, enableTriggerGroupMethod, static_cast<jboolean>(on), text);
    clearJavaException(env);
    env->DeleteLocalRef(text);
    std::free(name);
  }
}

jstring callTriggerHprofDump(const char* path, bool a, bool b, JNIEnv* env, bool c) {
  if (env == nullptr) return nullptr;
  resolveSessionJavaIds(env);
  jstring jpath = javaStringFromUtf8(env, path != nullptr ? path : "");
  auto result = static_cast<jstring>(env->CallStaticObjectMethod(agentClassSession, triggerHprofDumpMethod, jpath,
                                                                 static_cast<jboolean>(a), static_cast<jboolean>(b),
                                                                 static_cast<jboolean>(c)));
  if (env->ExceptionCheck()) {
    clearJavaException(env);
    result = nullptr;
  }
  env->DeleteLocalRef(jpath);
  return result;
}

std::string triggerTempHprofDump(JNIEnv* env, bool liveOnly, bool unused) {
  if (env == nullptr) return std::string();
  resolveSessionJavaIds(env);
  auto result = static_cast<jstring>(env->CallStaticObjectMethod(agentClassSession, triggerHprofDumpMethod, nullptr,
                                                                 JNI_FALSE, static_cast<jboolean>(liveOnly),
                                                                 static_cast<jboolean>(unused)));
  if (env->ExceptionCheck()) {
    clearJavaException(env);
    result = nullptr;
  }
  std::string path;
  if (result != nullptr) {
    const char* chars = env->GetStringUTFChars(result, nullptr);
    if (chars != nullptr) {
      path = chars;
      env->ReleaseStringUTFChars(result, chars);
    } else {
      clearJavaException(env);
    }
    env->DeleteLocalRef(result);
  }
  return path;
}

bool copyUpdateConfigArguments(LiveProfilingSession* session, bool onlyWhenConfigured, UpdateConfigArguments* out,
                               JNIEnv* env) {
  session->lock(THREAD_LOCK | CLASS_LOCK, env);
  const SessionSettings* settings = session->_settings;
  bool call = settings != nullptr && (!onlyWhenConfigured || settings->configured);
  if (call) {
    UpdateConfigArguments a;
    const ConfigParseState* state = settings->parseState();
    if (gConfigurationRead.load() && state != nullptr) {
      a.sessionId = state->wantedId;
      a.tempCopyPath = state->tempCopyPath;
      a.hasText = state->configLength > 0;
      if (a.hasText) a.text = state->configText;
    }
    a.split = methodIdEntries(settings->splitMethods);
    a.splitCount = settings->splitMethods.count();
    a.complexity = methodIdEntries(settings->complexityMethods);
    a.complexityCount = settings->complexityMethods.count();
    *out = std::move(a);
  }
  session->unlock(THREAD_LOCK | CLASS_LOCK, env);
  return call;
}

SessionSettings* replaceSettings(LiveProfilingSession* session, SessionSettings* fresh, JNIEnv* env) {
  session->lock(THREAD_LOCK | CLASS_LOCK, env);
  SessionSettings* previous = session->_settings;
  session->_settings = fresh;
  // Entries and exits read the CPU mode, time type and line-number switch of
  // the new configuration from now on, not those of start-up.
  updateThreadRecordSettings(*session, true);
  session->unlock(THREAD_LOCK | CLASS_LOCK, env);
  return previous;
}

void freeReplacedSettings(LiveProfilingSession* session, SessionSettings* previous, JNIEnv* env) {
  if (previous == nullptr) return;
  session->lock(THREAD_LOCK | CLASS_LOCK, env);
  delete previous;
  session->unlock(THREAD_LOCK | CLASS_LOCK, env);
}

void callUpdateConfig(JNIEnv* env, LiveProfilingSession* session, bool onlyWhenConfigured) {
  if (env == nullptr || session == nullptr) return;
  // Command 1 may replace (and free) the settings meanwhile: the arguments
  // are copied under the locks, and the Java half is called without them.
  UpdateConfigArguments a;
  if (!copyUpdateConfigArguments(session, onlyWhenConfigured, &a, env)) return;

  resolveSessionJavaIds(env);
  jbyteArray path = a.tempCopyPath.empty() ? nullptr : wideStringToByteArray(env, a.tempCopyPath.c_str());
  jstring text = a.hasText ? javaStringFromUtf8(env, a.text) : nullptr;
  jintArray splitIds = methodSetToJavaIdArray(env, a.split, a.splitCount, 10000, true);
  jintArray complexityIds = methodSetToJavaIdArray(env, a.complexity, a.complexityCount, 20000, false);
  env->CallStaticVoidMethod(agentClassSession, updateConfigMethod, a.sessionId, path, text, splitIds, complexityIds);
  clearJavaException(env);
  if (path != nullptr) env->DeleteLocalRef(path);
  if (text != nullptr) env->DeleteLocalRef(text);
  if (splitIds != nullptr) env->DeleteLocalRef(splitIds);
  if (complexityIds != nullptr) env->DeleteLocalRef(complexityIds);
}

void callSetComplexityRecording(JNIEnv* env, bool on) {
  if (env == nullptr) return;
  bindProbeHandlerDataMethods(env);
  env->CallStaticVoidMethod(annotationHandlerClass, setComplexityRecordingMethod, static_cast<jboolean>(on));
  clearJavaException(env);
}

void callProbeHandlerReset(JNIEnv* env) {
  if (env == nullptr) return;
  bindProbeHandlerControlMethods(env);
  env->CallStaticVoidMethod(annotationHandlerClass, resetMethod);
  clearJavaException(env);
}

void writeProbeRecording(DataWriter* writer) {
  JNIEnv* env = writer->getEnv();
  if (env == nullptr) {
    writer->writeByte(0);
    return;
  }
  bindProbeHandlerControlMethods(env);
  jobject state = env->CallStaticObjectMethod(annotationHandlerClass, getProbeRecordingMethod, JNI_FALSE);
  writeJavaByteArray(writer, static_cast<jbyteArray>(state));
}

void applyProbeRecording(std::int32_t command, JNIEnv* env, DataReader* reader) {
  jbyteArray state = readRequestByteArray(reader, env);
  if (state == nullptr) return;
  bindProbeHandlerControlMethods(env);
  env->CallStaticVoidMethod(annotationHandlerClass, probeHandlerSetProbeRecordingMethod, static_cast<jint>(command),
                            state);
  clearJavaException(env);
  env->DeleteLocalRef(state);
}

// ---------------------------------------------------------------- switches

bool setMonitorEvents(bool on) {
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr) return false;
  jvmtiEventMode mode = on ? JVMTI_ENABLE : JVMTI_DISABLE;
  const jvmtiEvent events[] = {JVMTI_EVENT_MONITOR_CONTENDED_ENTER, JVMTI_EVENT_MONITOR_CONTENDED_ENTERED,
                               JVMTI_EVENT_MONITOR_WAITED, JVMTI_EVENT_MONITOR_WAIT};
  bool all = true;
  for (jvmtiEvent event : events) {
    jvmtiError err = ti->SetEventNotificationMode(mode, event, nullptr);
    if (err != JVMTI_ERROR_NONE) {
      all = false;
      if (on) MessageUtil::printMessage("Could not enable monitor event %d (code: %d).", static_cast<int>(event),
                                        static_cast<int>(err));
    }
  }
  return all;
}

void setThreadProfiling(bool on, JNIEnv* env) {
  if (gAgentOptions.disableThreadProfiling) return;
  // Switching on while thread profiling and monitor recording are both off
  // marks every thread record for sampler states only; the thread records
  // belong to the CPU part.
  gAgentOptions.threadProfiling.store(on);
  if (!on && gRecording.monitors.load()) return;  // the monitor events stay on
  // The monitor events follow the new value.
  setMonitorEvents(on);
}

void setMonitorRecording(bool on, JNIEnv* env) {
  if (gAgentOptions.disableThreadProfiling) return;
  if (!on) {
    gRecording.monitors.store(false);
    monitorRecordingStopped(env);
    if (gAgentOptions.threadProfiling.load()) return;
    setMonitorEvents(false);
    return;
  }
  // Monitor recording counts as on only when its events can arrive: with an
  // event refused (the VM did not grant its capability) it stays off, and
  // the events that were enabled are switched off again unless thread
  // profiling uses them.
  if (!setMonitorEvents(true)) {
    if (!gAgentOptions.threadProfiling.load()) setMonitorEvents(false);
    gRecording.monitors.store(false);
    return;
  }
  bool wasOn = gRecording.monitors.exchange(true);
  gRecording.monitorsStarted.store(true);
  gHadData[kHadMonitorData].store(true);
  // When it was off before, the monitor statistics start afresh. (With
  // thread profiling off the CPU part also marks its thread records for
  // sampler states.)
  if (!wasOn) monitorRecordingStarted(env);
}


// ---------------------------------------------------------------- recordings

void RecordingRequest::read(DataReader* reader) {
  cpu = reader->readByte() != 0;
  alloc = reader->readByte() != 0;
  methodStats = reader->readByte() != 0;
  tracing = reader->readByte() != 0;
  tracingFiltered = reader->readByte() != 0;
  tracingMax = reader->readInt();
  monitors = reader->readByte() != 0;
  blockedThreshold = reader->readInt();
  waitingThreshold = reader->readInt();
  complexity = reader->readByte() != 0;
  std::int32_t n = reader->readInt();
  probes.clear();
  for (std::int32_t i = 0; i < n && !reader->isFailed(); ++i) {
    Probe p{};
    p.id = reader->readInt();
    p.flag1 = reader->readByte() != 0;
    p.flag2 = reader->readByte() != 0;
    if (reader->isFailed()) break;
    probes.push_back(p);
  }
}

void RecordingRequest::apply(LiveProfilingSession* session, JNIEnv* env) const {
  CpuProfilingSession* cpuPart = session != nullptr ? session->_cpuSession : nullptr;
  if (cpu && cpuPart != nullptr) {
    // Switched on with a reset of the recorded data.
    setCpuRecording(cpuPart, true, true, env);
  }
  if (alloc) setAllocationRecording(gLiveHeapSession.load(std::memory_order_acquire), true, false, env);
  if (tracing) {
    if (session->getCpuMode() != CPU_MODE_DYNAMIC_INSTRUMENTATION) {
      MessageUtil::printMessage("ERROR: Tracing can only be used with dynamic instrumentation");
    } else {
      if (cpuPart != nullptr) setCallTracing(cpuPart, true, tracingFiltered, true, tracingMax, true, env);
    }
  }
  if (methodStats && cpuPart != nullptr) setMethodStatsRecording(cpuPart, true, true, env);
  if (monitors) {
    setMonitorThresholds(blockedThreshold, waitingThreshold);
    setMonitorRecording(true, env);
  }
  if (complexity) callSetComplexityRecording(env, true);
  if (!probes.empty() && env != nullptr) {
    resolveProbeRecordingJavaIds(env);
    if (env->PushLocalFrame(kProbeRecordingFrame) == JNI_OK) {
      // The Java peers of the live thread records (null until the thread
      // lifecycle keeps them).
      jobjectArray threadManagers = nullptr;
      for (const Probe& p : probes) {
        env->CallStaticVoidMethod(agentClass, setProbeRecordingMethod, static_cast<jint>(p.id), JNI_TRUE,
                                  static_cast<jboolean>(p.flag1), static_cast<jboolean>(p.flag2), threadManagers);
        clearJavaException(env);
      }
      env->PopLocalFrame(nullptr);
    } else {
      clearJavaException(env);
    }
  }
}

void startRecordingsOnStartup(LiveProfilingSession* session, JNIEnv* env) {
  RecordingRequest request;
  session->lock(THREAD_LOCK | CLASS_LOCK, env);
  const SessionSettings* settings = session->_settings;
  if (settings != nullptr && settings->configured) {
    request.cpu = settings->recordCPUOnStartup && !settings->disableCPUProfiling;
    request.alloc = settings->recordAllocOnStartup;
  }
  session->unlock(THREAD_LOCK | CLASS_LOCK, env);
  if (request.cpu) callProbeHandlerReset(env);
  request.apply(session, env);
}

void startRecordings(LiveProfilingSession* session, DataWriter* writer, DataReader* reader) {
  RecordingRequest request;
  request.read(reader);
  if (!reader->isFailed()) request.apply(session, writer->getEnv());
}

// ---------------------------------------------------------------- command 1

void startSession(LiveProfilingSession* session, DataWriter* writer, DataReader* reader, JNIEnv* env,
                  bool* settingsRefused) {
  *settingsRefused = false;
  reader->readByte();
  bool hasSettings = reader->readByte() != 0;
  writer->writeByte(0);

  SessionSettings* previous = nullptr;
  bool enableTriggers = true;  // without settings the triggers stay as they are
  bool hasRecordingRequest = false;
  RecordingRequest recording;

  if (!hasSettings) {
    writer->writeByte(5);
    writer->writeByte(1);
  } else {
    // The new settings are read completely before anyone sees them: other
    // threads read the session's settings, and a damaged request must leave
    // the current ones in place.
    std::unique_ptr<SessionSettings> fresh(new SessionSettings());
    if (!fresh->readFromStream(reader)) {
      *settingsRefused = true;
      return;
    }
    enableTriggers = reader->readByte() != 0;
    hasRecordingRequest = reader->readByte() != 0;
    if (hasRecordingRequest) recording.read(reader);

    previous = replaceSettings(session, fresh.release(), env);

    gUpwardCalls.reportModeAndStartSampler(session, env);
    // After an earlier configuration the CPU part excludes ended thread
    // records and resets those whose call-site resolution changed, then
    // clears its monitor events.
    bool withPrevious = gAgentOptions.nowait.load() || gSessionWasStarted.load();
    bool passedOn = applyConfiguration(session->_classSession, withPrevious ? previous : nullptr, session->_settings,
                                       writer, env);
    // A configuration that was not analysed for retransformation has not
    // reached the Java half yet, whether it is the first or a later one.
    if (!passedOn) callUpdateConfig(env, session, false);
  }

  gSessionWasStarted.store(true);
  if (!gAgentOptions.offline) {
    if (hasRecordingRequest) recording.apply(session, env);
    if (!enableTriggers) {
      callEnableTriggers(env, false);
    } else if (gAgentOptions.nowait.load() && previous != nullptr && previous->configured) {
      callEnableTriggers(env, true);
    }
  }

  freeReplacedSettings(session, previous, env);
  writer->writeByte(1);
}

// ---------------------------------------------------------------- command 59

void writeStatus(LiveProfilingSession* session, DataWriter* writer) {
  static std::atomic<bool> keepAliveReported{false};
  static std::atomic<bool> finalStatusSent{false};
  JNIEnv* env = writer->getEnv();
  bool keptAlive = gCleanUpOnDisconnect.load();
  bool finalStatus = false;
  bool release = false;
  if (keptAlive) {
    int mode = gExitMode.load();
    if (mode == 2) {
      if (!keepAliveReported.exchange(true)) MessageUtil::printMessage("Keeping VM alive until frontend disconnects.");
      if (env != nullptr) gUpwardCalls.handleShutdownActions(env);
    } else if (mode == 3) {
      if (env != nullptr) gUpwardCalls.handleShutdownActions(env);
      finalStatus = !finalStatusSent.exchange(true);
    } else {
      if (env != nullptr) gUpwardCalls.handleShutdownActions(env);
      release = true;
    }
  }

  bool triggers = false;
  if (env != nullptr) {
    resolveSessionJavaIds(env);
    triggers = env->GetStaticBooleanField(triggerManagerClass, globalEnabledField) != JNI_FALSE;
    clearJavaException(env);
  }

  writer->writeInt(keptAlive ? 2 : 1);
  writer->writeByte(finalStatus ? 1 : 0);
  writer->writeByte(gRecording.cpu.load() ? 1 : 0);
  writer->writeByte(gRecording.alloc.load() ? 1 : 0);
  writer->writeByte(gRecording.monitors.load() ? 1 : 0);
  writer->writeByte(gRecording.methodStats.load() ? 1 : 0);
  writer->writeByte(triggers ? 1 : 0);
  // Pending call traces, method statistics and thread dumps (CPU part) and a
  // pending heap dump (heap-dump part).
  writer->writeByte(gCpuPending.callTraces.exchange(false) ? 1 : 0);
  writer->writeByte(gCpuPending.methodStats.exchange(false) ? 1 : 0);
  writer->writeByte(gCpuPending.threadDumps.exchange(false) ? 1 : 0);
  writer->writeByte(session->_heapdump != nullptr && session->_heapdump->takePending() ? 1 : 0);
  writer->writeByte(gRecording.cpuStarted.exchange(false) ? 1 : 0);
  writer->writeByte(gRecording.cpuReset.exchange(false) ? 1 : 0);
  writer->writeByte(gRecording.allocStarted.exchange(false) ? 1 : 0);
  writer->writeByte(gRecording.allocEver.load() ? 1 : 0);
  writer->writeByte(gRecording.monitorsStarted.exchange(false) ? 1 : 0);
  writeProbeRecording(writer);
  // The overhead hot spots, sent once.
  if (session->_cpuSession != nullptr) {
    writeThroughMemory(writer, env, [&](DataWriter& out) {
      SessionLock lock(session, THREAD_LOCK, env);
      session->_cpuSession->writeOverheadHotspots(&out);
    });
  } else {
    writer->writeByte(0);
  }
  writer->writeLong(currentTimeMicros());
  writer->writeLong(session->wallClockStartOrNow());
  writer->writeInt(session->getCpuMode());
  writer->writeByte(session->isThreadResolvedCallSites() ? 1 : 0);
  writePendingDescriptors(session, writer);
  writer->flush();

  if (release) {
    if (gCleanUpOnDisconnect.load()) cleanUpSession();
    wakeTimedWait();
  }
}

// ---------------------------------------------------------------- 76 and 77

namespace {

} // namespace

void writeLoadInfo(ProfilingSession* session, DataWriter* writer, JNIEnv* env) {
  jvmtiEnv* ti = jvmti();
  std::optional<std::string> vmVersion;
  if (ti != nullptr) vmVersion = jvmtiSystemProperty(ti, "java.vm.version");
  writer->writeString(vmVersion ? vmVersion->c_str() : nullptr);

  bool retransformable = false;
  if (gJvmti11 && !gIbmVm) {
    retransformable = gAgentOptions.nowait.load() || gAttached || gFrontEndConnected.load() ||
                      (session != nullptr && session->_communicator != nullptr &&
                       session->_communicator->getState() == COMM_SESSION_STARTED);
  }
  writer->writeByte(retransformable ? 1 : 0);
  if (!retransformable) return;
  writer->writeByte(gAttached ? 1 : 0);
  writer->writeByte(gAgentOptions.nowait.load() ? 1 : 0);
  writer->writeByte(gArrayAllocRecording.load() ? 1 : 0);
  if (env == nullptr) {
    // No Java environment: the fields that need one are answered empty.
    writer->writeByte(0);
    writer->writeByte(0);
    writer->writeLong(0);
    writer->writeByte(0);
    writeClassLoadInfo(nullptr, writer);
    return;
  }
  char* info = getSystemProperty(env, "java.vm.info");
  bool sharing = info != nullptr && std::strstr(info, "sharing") != nullptr;
  std::free(info);
  gClassSharing.store(sharing);
  gAttachedWithClassSharing.store(gAttached && sharing);
  writer->writeByte(gAttached && gFirstConfiguration.load() && !sharing ? 1 : 0);
  writer->writeByte(gAttached && sharing ? 1 : 0);
  resolveSessionJavaIds(env);
  jlong permGen = env->CallStaticLongMethod(agentClassSession, getAvailablePermGenMethod);
  clearJavaException(env);
  writer->writeLong(permGen);

  if (session != nullptr) session->lock(CLASS_LOCK, env);
  {
    LoadedClasses classes(ti, env);
    for (jint i = 0; classes.ok() && i < classes.count(); ++i) {
      jclass c = classes.at(i);
      jint status = 0;
      jboolean modifiable = JNI_TRUE;
      if (ti->GetClassStatus(c, &status) == JVMTI_ERROR_NONE && status != 0 &&
          ti->IsModifiableClass(c, &modifiable) == JVMTI_ERROR_NONE && !modifiable) {
        char* signature = nullptr;
        if (ti->GetClassSignature(c, &signature, nullptr) == JVMTI_ERROR_NONE) {
          int length = 0;
          const char* name = trimmedSignature(signature, &length);
          writer->writeByte(1);
          writer->writeString(name, length);
          ti->Deallocate(reinterpret_cast<unsigned char*>(signature));
        }
      }
      classes.drop(i);
    }
  }
  writer->writeByte(0);
  writeClassLoadInfo(gClassSession.load(std::memory_order_acquire), writer);
  if (session != nullptr) session->unlock(CLASS_LOCK, env);
}

// ---------------------------------------------------------------- 119

void writeMatchingMethods(DataReader* reader, DataWriter* writer) {
  char* wanted = reader->readString();
  std::size_t wantedLength = std::strlen(wanted);
  JNIEnv* env = writer->getEnv();
  jvmtiEnv* ti = jvmti();
  bool found = false;
  {
    LoadedClasses classes(ti, env);
    for (jint i = 0; classes.ok() && i < classes.count() && !found; ++i) {
      char* signature = nullptr;
      if (ti->GetClassSignature(classes.at(i), &signature, nullptr) == JVMTI_ERROR_NONE) {
        int length = 0;
        const char* name = trimmedSignature(signature, &length);
        jint methodCount = 0;
        jmethodID* methods = nullptr;
        if (static_cast<std::size_t>(length) == wantedLength && std::memcmp(name, wanted, wantedLength) == 0 &&
            ti->GetClassMethods(classes.at(i), &methodCount, &methods) == JVMTI_ERROR_NONE) {
          found = true;
          writer->writeByte(1);
          for (jint m = 0; m < methodCount; ++m) {
            char* methodName = nullptr;
            char* methodSignature = nullptr;
            if (ti->GetMethodName(methods[m], &methodName, &methodSignature, nullptr) == JVMTI_ERROR_NONE) {
              writer->writeByte(1);
              writer->writeString(methodName);
              writer->writeString(methodSignature);
              ti->Deallocate(reinterpret_cast<unsigned char*>(methodName));
              ti->Deallocate(reinterpret_cast<unsigned char*>(methodSignature));
            }
          }
          writer->writeByte(0);
          ti->Deallocate(reinterpret_cast<unsigned char*>(methods));
        }
        ti->Deallocate(reinterpret_cast<unsigned char*>(signature));
      }
      classes.drop(i);
    }
  }
  if (!found) writer->writeByte(0);
  std::free(wanted);
}

// ---------------------------------------------------------------- 63

namespace {

// Name of the dump inside its private directory (the JVM's dump wants the
// suffix ".hprof").
constexpr const char* kHprofFileName = "heap.hprof";

// Sends the dump file at `path`: int 1, the long length and exactly that many
// bytes; int 0 after "could not open hprof temp file" when the file is not
// the one the dump made (not a regular file of this user with one name, or a
// symbolic link).
void sendDumpFile(const std::string& path, DataWriter* writer) {
  int fd = platform::openFileForReadingNoFollow(path.c_str());
  platform::OpenFileInfo info;
  if (fd < 0 || !platform::describeOpenFile(fd, &info) || !info.regular || !info.ownedByThisUser ||
      info.links != 1) {
    platform::closeFile(fd);
    MessageUtil::printMessage("could not open hprof temp file");
    writer->writeInt(0);
    return;
  }
  writer->writeInt(1);
  writer->writeLong(info.size);
  // Exactly the announced number of bytes follows: after a read error (or a
  // file that shrank) the rest is sent as zeros, so that the reply stays in
  // step with the front end.
  unsigned char chunk[kFileChunk];
  long long remaining = info.size;
  bool readError = false;
  while (remaining > 0) {
    int want = remaining < kFileChunk ? static_cast<int>(remaining) : kFileChunk;
    int got = 0;
    while (!readError && got < want) {
      long n = platform::readFile(fd, chunk + got, static_cast<unsigned long>(want - got));
      if (n <= 0) {
        MessageUtil::printMessage("ERROR: Could not read tmp file.");
        readError = true;
      } else {
        got += static_cast<int>(n);
      }
    }
    if (got < want) std::memset(chunk + got, 0, static_cast<std::size_t>(want - got));
    writer->writeBytes(chunk, want);
    remaining -= want;
  }
  platform::closeFile(fd);
}

} // namespace

void sendHprofDump(DataReader* reader, DataWriter* writer) {
  bool local = reader->readByte() != 0;
  char* path = reader->readString();
  bool b = reader->readByte() != 0;
  JNIEnv* env = writer->getEnv();

  if (local) {
    // The front end on this machine takes the file from where it asked.
    jstring fileName = callTriggerHprofDump(path, true, b, env, false);
    writer->writeString(path);
    std::free(path);
    if (fileName == nullptr) {
      writer->writeInt(0);
      return;
    }
    const char* name = env->GetStringUTFChars(fileName, nullptr);
    writer->writeInt(2);
    writer->writeString(name);
    if (name != nullptr) env->ReleaseStringUTFChars(fileName, name);
    env->DeleteLocalRef(fileName);
    return;
  }

  // A dump that is sent goes to a fresh directory of its own inside the
  // agent's temporary directory, whatever path the front end named: no one
  // else can put another file under its name between the dump and the
  // reading, and the file is deleted once sent.
  std::string directory = platform::createPrivateDirectory(getTempDir(), "mhp");
  std::string dumpPath;
  jstring fileName = nullptr;
  if (!directory.empty()) {
    dumpPath = directory + platform::kPathSeparator + kHprofFileName;
    fileName = callTriggerHprofDump(dumpPath.c_str(), false, b, env, false);
  }
  writer->writeString(path);
  std::free(path);
  if (fileName == nullptr) {
    writer->writeInt(0);
  } else {
    env->DeleteLocalRef(fileName);
    // The file the dump made is read through the agent's own name for it.
    sendDumpFile(dumpPath, writer);
  }
  if (!directory.empty()) {
    platform::removeFile(dumpPath.c_str());
    platform::removeDirectory(directory.c_str());
  }
}

// ---------------------------------------------------------------- 44

void afterSessionInfo(LiveProfilingSession* session, JNIEnv* env) {
  if (session->_sessionState == 2) MessageUtil::printMessage("Reconnection.");
  setThreadProfiling(true, env);
  gFrontEndAttached.store(true);
  gUpwardCalls.resetSamplerData(env);
}

} // namespace mervolant

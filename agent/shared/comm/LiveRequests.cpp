#include "comm/LiveRequests.h"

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
#include "core/ClassProfilingSession.h"
#include "core/JvmtiEvents.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/SessionSettings.h"
#include "core/Startup.h"
#include "core/StartupState.h"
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

RecordingState gRecording;

namespace {

// The header-tail flag "monitor recording was switched on".
constexpr int kHadMonitorData = 2;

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

bool isInTempDirectory(const char* path, const char* tempDir) {
  if (path == nullptr || tempDir == nullptr || tempDir[0] == '\0') return false;
  std::string dir(tempDir);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string p(path);
  if (p.size() <= dir.size() + 1 || p.compare(0, dir.size(), dir) != 0 || p[dir.size()] != '/') return false;
  std::string rest = p.substr(dir.size() + 1);
  // Directly inside, with no way back out of the directory.
  return rest.find('/') == std::string::npos && rest != "." && rest != "..";
}

// ---------------------------------------------------------------- Java half

void clearJavaException(JNIEnv* env) {
  if (env != nullptr && env->ExceptionCheck()) {
    env->ExceptionDescribe();
    env->ExceptionClear();
  }
}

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

void callUpdateConfig(JNIEnv* env, SessionSettings* settings) {
  if (env == nullptr || settings == nullptr) return;
  resolveSessionJavaIds(env);
  jint sessionId = 0;
  jbyteArray path = nullptr;
  jstring text = nullptr;
  const ConfigParseState* state = settings->parseState();
  if (gConfigurationRead.load() && state != nullptr) {
    sessionId = state->wantedId;
    if (!state->tempCopyPath.empty()) path = wideStringToByteArray(env, state->tempCopyPath.c_str());
    if (state->configLength > 0) text = javaStringFromUtf8(env, state->configText);
  }
  std::vector<MethodIdEntry> split = methodIdEntries(settings->splitMethods);
  std::vector<MethodIdEntry> complexity = methodIdEntries(settings->complexityMethods);
  jintArray splitIds =
      methodSetToJavaIdArray(env, split, settings->splitMethods.count(), 10000, true);
  jintArray complexityIds =
      methodSetToJavaIdArray(env, complexity, settings->complexityMethods.count(), 20000, false);
  env->CallStaticVoidMethod(agentClassSession, updateConfigMethod, sessionId, path, text, splitIds, complexityIds);
  clearJavaException(env);
  if (path != nullptr) env->DeleteLocalRef(path);
  if (text != nullptr) env->DeleteLocalRef(text);
  if (splitIds != nullptr) env->DeleteLocalRef(splitIds);
  if (complexityIds != nullptr) env->DeleteLocalRef(complexityIds);
}

bool callSetAllocRecording(JNIEnv* env, bool on) {
  if (env == nullptr) return false;
  resolveSessionJavaIds(env);
  bool dynamic = gSession->getCpuMode() == CPU_MODE_DYNAMIC_INSTRUMENTATION;
  jboolean result = env->CallStaticBooleanMethod(agentClassSession, setAllocRecordingMethod,
                                                 static_cast<jboolean>(on), static_cast<jboolean>(dynamic));
  clearJavaException(env);
  return result != JNI_FALSE;
}

// ---------------------------------------------------------------- switches

void setMonitorEvents(bool on) {
  jvmtiEnv* ti = jvmti();
  if (ti == nullptr) return;
  jvmtiEventMode mode = on ? JVMTI_ENABLE : JVMTI_DISABLE;
  ti->SetEventNotificationMode(mode, JVMTI_EVENT_MONITOR_CONTENDED_ENTER, nullptr);
  ti->SetEventNotificationMode(mode, JVMTI_EVENT_MONITOR_CONTENDED_ENTERED, nullptr);
  ti->SetEventNotificationMode(mode, JVMTI_EVENT_MONITOR_WAITED, nullptr);
  ti->SetEventNotificationMode(mode, JVMTI_EVENT_MONITOR_WAIT, nullptr);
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
  bool wasOn = gRecording.monitors.exchange(on);
  if (on) {
    gRecording.monitorsStarted.store(true);
    gHadData[kHadMonitorData].store(true);
    // When it was off before, the CPU part resets its monitor statistics and,
    // with thread profiling off, marks its thread records for sampler states.
    (void)wasOn;
  } else {
    // The CPU part's thread records forget their monitor states here.
    if (gAgentOptions.threadProfiling.load()) return;
  }
  setMonitorEvents(on);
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
  // CPU, allocation, call tracing, method statistics, complexity and probe
  // recording are switched by the CPU, heap and probe parts.
  if (monitors) {
    // The two thresholds belong to the CPU part's monitor events.
    setMonitorRecording(true, env);
  }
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

    session->lock(THREAD_LOCK | CLASS_LOCK, env);
    previous = session->_settings;
    session->_settings = fresh.release();
    session->unlock(THREAD_LOCK | CLASS_LOCK, env);

    reportModeAndStartSampler(session, env);
    // After an earlier configuration the CPU part excludes ended thread
    // records and resets those whose call-site resolution changed, then
    // clears its monitor events.
    bool firstConfiguration = gFirstConfiguration.load();
    bool withPrevious = gAgentOptions.nowait.load() || gSessionWasStarted.load();
    bool passedOn = applyConfiguration(session->_classSession, withPrevious ? previous : nullptr, session->_settings,
                                       writer, env);
    if (!passedOn && firstConfiguration) callUpdateConfig(env, session->_settings);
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

  if (previous != nullptr) {
    session->lock(THREAD_LOCK | CLASS_LOCK, env);
    delete previous;
    session->unlock(THREAD_LOCK | CLASS_LOCK, env);
  }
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
      if (env != nullptr) callHandleShutdownActions(env);
    } else if (mode == 3) {
      if (env != nullptr) callHandleShutdownActions(env);
      finalStatus = !finalStatusSent.exchange(true);
    } else {
      if (env != nullptr) callHandleShutdownActions(env);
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
  writer->writeByte(0);
  writer->writeByte(0);
  writer->writeByte(0);
  writer->writeByte(0);
  writer->writeByte(gRecording.cpuStarted.exchange(false) ? 1 : 0);
  writer->writeByte(gRecording.cpuReset.exchange(false) ? 1 : 0);
  writer->writeByte(gRecording.allocStarted.exchange(false) ? 1 : 0);
  writer->writeByte(gRecording.allocEver.load() ? 1 : 0);
  writer->writeByte(gRecording.monitorsStarted.exchange(false) ? 1 : 0);
  // The probe recording states (probe part) and the overhead hot spots (CPU
  // part): none without those parts.
  writer->writeByte(0);
  writer->writeByte(0);
  writer->writeLong(currentTimeMicros());
  if (session->_wallClockStart == 0) session->_wallClockStart = static_cast<std::int64_t>(std::time(nullptr));
  writer->writeLong(session->_wallClockStart);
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
  jint count = 0;
  jclass* classes = nullptr;
  if (ti != nullptr && env->PushLocalFrame(1000) == JNI_OK) {
    if (ti->GetLoadedClasses(&count, &classes) == JVMTI_ERROR_NONE) {
      for (jint i = 0; i < count; ++i) {
        jint status = 0;
        jboolean modifiable = JNI_TRUE;
        if (ti->GetClassStatus(classes[i], &status) == JVMTI_ERROR_NONE && status != 0 &&
            ti->IsModifiableClass(classes[i], &modifiable) == JVMTI_ERROR_NONE && !modifiable) {
          char* signature = nullptr;
          if (ti->GetClassSignature(classes[i], &signature, nullptr) == JVMTI_ERROR_NONE) {
            int length = 0;
            const char* name = trimmedSignature(signature, &length);
            writer->writeByte(1);
            writer->writeString(name, length);
            ti->Deallocate(reinterpret_cast<unsigned char*>(signature));
          }
        }
        env->DeleteLocalRef(classes[i]);
      }
      ti->Deallocate(reinterpret_cast<unsigned char*>(classes));
    }
    env->PopLocalFrame(nullptr);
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
  if (ti != nullptr && env != nullptr && env->PushLocalFrame(1000) == JNI_OK) {
    jint count = 0;
    jclass* classes = nullptr;
    if (ti->GetLoadedClasses(&count, &classes) == JVMTI_ERROR_NONE) {
      for (jint i = 0; i < count && !found; ++i) {
        char* signature = nullptr;
        if (ti->GetClassSignature(classes[i], &signature, nullptr) == JVMTI_ERROR_NONE) {
          int length = 0;
          const char* name = trimmedSignature(signature, &length);
          jint methodCount = 0;
          jmethodID* methods = nullptr;
          if (static_cast<std::size_t>(length) == wantedLength && std::memcmp(name, wanted, wantedLength) == 0 &&
              ti->GetClassMethods(classes[i], &methodCount, &methods) == JVMTI_ERROR_NONE) {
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
        env->DeleteLocalRef(classes[i]);
      }
      ti->Deallocate(reinterpret_cast<unsigned char*>(classes));
    }
    env->PopLocalFrame(nullptr);
  }
  if (!found) writer->writeByte(0);
  std::free(wanted);
}

// ---------------------------------------------------------------- 63

void sendHprofDump(DataReader* reader, DataWriter* writer) {
  bool local = reader->readByte() != 0;
  char* path = reader->readString();
  bool b = reader->readByte() != 0;
  JNIEnv* env = writer->getEnv();
  jstring fileName = callTriggerHprofDump(path, local, b, env, false);
  writer->writeString(path);
  std::free(path);

  if (fileName == nullptr) {
    writer->writeInt(0);
    return;
  }
  const char* name = env->GetStringUTFChars(fileName, nullptr);
  if (local) {
    writer->writeInt(2);
    writer->writeString(name);
  } else if (name != nullptr) {
    std::FILE* file = std::fopen(name, "rb");
    long length = -1;
    if (file != nullptr && std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
    if (file == nullptr || length < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
      MessageUtil::printMessage("could not open hprof temp file");
      writer->writeInt(0);
    } else {
      writer->writeInt(1);
      writer->writeLong(length);
      // Exactly the announced number of bytes follows: after a read error
      // (or a file that shrank) the rest is sent as zeros, so that the reply
      // stays in step with the front end.
      unsigned char chunk[kFileChunk];
      long remaining = length;
      bool readError = false;
      while (remaining > 0) {
        int want = remaining < kFileChunk ? static_cast<int>(remaining) : kFileChunk;
        std::size_t got = readError ? 0 : std::fread(chunk, 1, static_cast<std::size_t>(want), file);
        if (static_cast<int>(got) < want) {
          if (!readError) MessageUtil::printMessage("ERROR: Could not read tmp file.");
          readError = true;
          std::memset(chunk + got, 0, static_cast<std::size_t>(want) - got);
        }
        writer->writeBytes(chunk, want);
        remaining -= want;
      }
    }
    if (file != nullptr) std::fclose(file);
    // Only a file inside the agent's own temporary directory is removed.
    if (isInTempDirectory(name, getTempDir().c_str())) platform::removeFile(name);
  } else {
    writer->writeInt(0);
  }
  if (name != nullptr) env->ReleaseStringUTFChars(fileName, name);
  env->DeleteLocalRef(fileName);
}

// ---------------------------------------------------------------- 44

void afterSessionInfo(LiveProfilingSession* session, JNIEnv* env) {
  if (session->_sessionState == 2) MessageUtil::printMessage("Reconnection.");
  setThreadProfiling(true, env);
  gFrontEndAttached.store(true);
  // The sampler part resets its data here once it exists.
}

} // namespace mervolant

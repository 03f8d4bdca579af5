#include "comm/LiveCommunicator.h"

#include "heap/LiveHeapProfilingSession.h"

#include <ctime>
#include <string>

#include <jvmti.h>

#include "comm/CommState.h"
#include "comm/CommunicationEnd.h"
#include "comm/LiveRequests.h"
#include "comm/MBeanBridge.h"
#include "core/AgentOptions.h"
#include "core/ClassProfilingSession.h"
#include "core/JavaBridge.h"
#include "core/LiveProfilingSession.h"
#include "core/LockSet.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "core/UpwardCalls.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/CpuRecording.h"
#include "cpu/MonitorEvents.h"
#include "cpu/MonitorRegistry.h"
#include "cpu/ThreadDumps.h"
#include "instrument/InterceptionMethodIds.h"
#include "platform/Files.h"
#include "platform/Interrupt.h"
#include "platform/Process.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/FatalAssert.h"
#include "runtime/JavaDataWriter.h"
#include "runtime/MessageUtil.h"
#include "runtime/TempFiles.h"
#include "runtime/WideString.h"

#include "runtime/Clock.h"

namespace mervolant {

namespace {

jclass javaCommunicationClass = nullptr;
jmethodID readCommandMethod = nullptr;
jclass bufferClass = nullptr;
jmethodID limitMethod = nullptr;

LiveProfilingSession* liveSession(ProfilingSession* session) { return static_cast<LiveProfilingSession*>(session); }

void callRegisterConnectionAgentProperty(JNIEnv* env, bool connected) {
  if (env == nullptr) return;
  resolveSessionJavaIds(env);
  env->CallStaticVoidMethod(agentClassSession, registerConnectionAgentProperty, static_cast<jboolean>(connected));
  clearJavaException(env);
}

} // namespace

void tearDownRecordings(LiveProfilingSession* session, JNIEnv* env) {
  if (!gAgentOptions.disableThreadProfiling) {
    gAgentOptions.threadProfiling.store(false);
    if (!gRecording.monitors.load()) setMonitorEvents(false);
  }
  setMonitorRecording(false, env);
  // The next front end starts without the kept monitor events of this one.
  if (MonitorState* monitors = liveMonitors()) monitors->clearKeptEvents(env);
  gFrontEndAttached.store(false);
  LiveHeapProfilingSession* heap = gLiveHeapSession.load(std::memory_order_acquire);
  setAllocationRecording(heap, false, false, env);
  if (session->_cpuSession != nullptr) {
    setCpuRecording(session->_cpuSession, false, true, env);
    // The next front end starts without this one's trees.
    clearSessionData(session->_cpuSession, env);
  }
  if (heap != nullptr) heap->resetAllocationRecording(env);
  session->resetTransferState(env);
  gUpwardCalls.freeSamplerStackBuffers(env);
}

namespace {

// The next front end hears of telemetry errors again.
void callResetErrorReport(JNIEnv* env) {
  if (env == nullptr) return;
  resolveSamplerJavaIds(env);
  env->CallStaticVoidMethod(samplerClass, resetErrorReport);
  clearJavaException(env);
}

} // namespace

void resolveJavaCommunicationIds(JNIEnv* env) {
  if (limitMethod != nullptr) return;
  jclass javaCommunicationClassLocal = env->FindClass("com/mervolant/agent/java/comm/JavaCommunication");
  MV_ASSERT_NOT_NULL(javaCommunicationClassLocal);
  javaCommunicationClass = static_cast<jclass>(env->NewGlobalRef(javaCommunicationClassLocal));
  env->DeleteLocalRef(javaCommunicationClassLocal);
  readCommandMethod = env->GetStaticMethodID(javaCommunicationClass, "readCommand", "()Ljava/nio/ByteBuffer;");
  MV_ASSERT_NOT_NULL(readCommandMethod);
  jclass bufferClassLocal = env->FindClass("java/nio/Buffer");
  MV_ASSERT_NOT_NULL(bufferClassLocal);
  bufferClass = static_cast<jclass>(env->NewGlobalRef(bufferClassLocal));
  env->DeleteLocalRef(bufferClassLocal);
  limitMethod = env->GetMethodID(bufferClass, "limit", "()I");
  MV_ASSERT_NOT_NULL(limitMethod);
}

LiveCommunicator::LiveCommunicator(ProfilingSession* session, std::int32_t port)
    : SocketCommunicator(session, port) {
  _wake = communicationWakeHandle();
  gCommunicatorPort.store(port);
  if (port != 0) {
    MessageUtil::printMessage("Listening on port: %d.", port);
  } else {
    _acknowledge = false;
  }
}

LiveCommunicator::~LiveCommunicator() = default;

bool LiveCommunicator::connect(jobject runnable) {
  if (_port != 0) return SocketCommunicator::connect(runnable);
  _closed = false;
  setStreams(new JavaDataWriter(_env, _context), new ByteArrayDataReader(nullptr, 0));
  resolveJavaCommunicationIds(_env);
  return true;
}

bool LiveCommunicator::run() {
  if (_port != 0) return Communicator::run();
  return runInProcess();
}

bool LiveCommunicator::runInProcess() {
  JNIEnv* env = _env;
  auto* reader = static_cast<ByteArrayDataReader*>(_reader);
  if (_closed) return true;
  for (;;) {
    if (_stop) return true;
    jobject buffer = env->CallStaticObjectMethod(javaCommunicationClass, readCommandMethod);
    if (env->ExceptionCheck()) {
      clearJavaException(env);
      buffer = nullptr;
    }
    if (buffer == nullptr) return true;
    jint n = env->CallIntMethod(buffer, limitMethod);
    void* address = env->GetDirectBufferAddress(buffer);
    bool handled = true;
    if (n > 0 && address != nullptr) {
      reader->setData(address, n);
      handled = processRequest();
    }
    env->DeleteLocalRef(buffer);
    if (!handled) return false;
    if (_closed) return true;
  }
}

void LiveCommunicator::refuseConnection() {
  // The front end sees the connection end as it would see the process end:
  // nothing more is sent on it, and the agent waits for the next front end.
  _closed = true;
  if (_clientSocket != platform::kInvalidSocket) platform::shutdownSocket(_clientSocket);
}

void LiveCommunicator::startSessionCommand() {
  JNIEnv* env = _writer->getEnv();
  bool refused = false;
  startSession(liveSession(_session), _writer, _reader, env, &refused);
  if (refused) {
    refuseConnection();
    return;
  }
  _session->setStartTime(currentTimeMicros(), true);
  setState(COMM_SESSION_STARTED);
  _sessionStarted = true;
  callRegisterConnectionAgentProperty(env, true);
  flush();
}

bool LiveCommunicator::handleLiveCommand(int command) {
  DataWriter* w = _writer;
  DataReader* r = _reader;
  JNIEnv* env = w->getEnv();
  LiveProfilingSession* session = liveSession(_session);
  switch (command) {
    case 1:
      startSessionCommand();
      return true;
    case 30:
    case 93:
      if (command == 93) startRecordings(session, w, r);
      if (jvmti() != nullptr) jvmti()->ForceGarbageCollection();
      return true;
    case 45:
      if (session->_settings != nullptr) {
        session->_settings->writeConfig(w);
      } else {
        w->writeInt(0);
        w->writeInt(0);
      }
      return true;
    case 59:
      writeStatus(session, w);
      return true;
    // A switch whose payload ended early keeps its state.
    case 61: {
      bool on = r->readByte() != 0;
      if (!r->isFailed()) setThreadProfiling(on, env);
      return true;
    }
    case 63:
      sendHprofDump(r, w);
      return true;
    case 66: {
      bool on = r->readByte() != 0;
      if (!r->isFailed()) callEnableTriggers(env, on);
      return true;
    }
    case 67:
      enableTriggerGroups(r, w);
      return true;
    case 73: {
      bool on = r->readByte() != 0;
      std::int32_t blocked = on ? r->readInt() : 0;
      std::int32_t waiting = on ? r->readInt() : 0;
      if (r->isFailed()) return true;
      if (on) setMonitorThresholds(blocked, waiting);
      setMonitorRecording(on, _env);
      return true;
    }
    case 77:
      writeLoadInfo(session, w, env);
      return true;
    case 118: {
      std::int32_t mode = r->readInt();
      if (!r->isFailed()) gExitMode.store(mode);
      return true;
    }
    case 119:
      writeMatchingMethods(r, w);
      return true;
    // CPU recording, the call tracer and method statistics.
    case 38:
      if (session->_cpuSession != nullptr) handleRecordingCommand(session->_cpuSession, r, env);
      return true;
    case 64:
      if (session->_cpuSession != nullptr) handleCallTracerCommand(session->_cpuSession, r, env);
      return true;
    case 71: {
      bool on = r->readByte() != 0;
      if (!r->isFailed() && session->_cpuSession != nullptr) setMethodStatsRecording(session->_cpuSession, on, true, env);
      return true;
    }
    // Method statistics end with their transfer.
    case 72:
      if (session->_cpuSession == nullptr) return true;
      setMethodStatsRecording(session->_cpuSession, false, false, env);
      session->_cpuSession->writeAllMethodStats(w, env);
      return true;
    // Thread data, with a thread dump taken first when asked.
    case 74: {
      const bool takeDump = r->readByte() != 0;
      if (session->_cpuSession == nullptr) return true;
      if (takeDump && !r->isFailed()) triggerThreadDump(session->_cpuSession, env);
      session->_cpuSession->writeThreadData(w, env);
      return true;
    }
    // Byte arrays for the Java half, which sends no answer.
    case 101:
      if (env != nullptr) resolveSamplerJavaIds(env);
      relayByteArrayRequest(r, w, samplerClass, setScriptTelemetries, false);
      return true;
    case 116:
      if (env != nullptr) bindProbeHandlerControlMethods(env);
      relayByteArrayRequest(r, w, annotationHandlerClass, setComplexityMethods, false);
      return true;

    // The splitting cap restarts.
    case 113:
      resetSplittingCap(env);
      return true;
    // Allocation recording on or off (with reset), after the tracking ids.
    case 49: {
      const bool on = r->readByte() != 0;
      setAgentTracking(r, env);
      if (!r->isFailed()) setAllocationRecording(gLiveHeapSession.load(std::memory_order_acquire), on, true, env);
      return true;
    }
    case 117:
      markHeap(env);
      return true;
    // The probe recording state of the Java half.
    case 87: case 90:
      applyProbeRecording(command, env, r);
      return true;
    // MBean bridge and telemetry settings.
    case 96: case 97: case 98: case 99: case 100:
      return handleMBeanCommand(command, r, w);
    // Snapshot-session rows: only a snapshot communicator answers them.
    case 33:
    case 91:
      return true;
    default:
      return false;
  }
}

bool LiveCommunicator::handleCommand(int command) {
  if ((!gJvmti11 || gIbmVm) && !_sessionStarted) {
    std::int64_t now = currentTimeMicros();
    _session->_startTime.store(now);
    _session->_wallClockStart = static_cast<std::int64_t>(std::time(nullptr)) - (currentTimeMicros() - now) / 1000000;
    _sessionStarted = true;
  }
  if (handleLiveCommand(command)) return true;
  return Communicator::handleCommand(command);
}

void LiveCommunicator::disconnect() {
  setState(COMM_CLOSED);
  // The load information reports a front end only after one started a session.
  if (_sessionStarted) markFrontEndConnected();
  if (_port != 0) callRegisterConnectionAgentProperty(_env, false);
  if (gCleanUpOnDisconnect.load()) cleanUpSession();
  // The temporary files named to this front end go with it.
  deleteHandedOutTempFiles();
  wakeTimedWait();
  closeClientSocket();
  if (_kill || _signal) {
    SocketCommunicator::disconnect();
    gUpwardCalls.stopSampler(_env);
    cleanUpSession();
    if (_kill) {
      MessageUtil::printMessage("Killing process");
      // Ends at once: agent threads and JVMTI callbacks may still use the
      // agent's globals, which must not be destroyed under them.
      platform::exitProcessNow(0);
    }
    platform::raiseInterruptSignal();
  }
}

void cleanUpSession() {
  jvmtiEnv* ti = jvmti();
  jrawMonitorID snapshot = gLockSet.snapshot;
  if (ti != nullptr && snapshot != nullptr) ti->RawMonitorEnter(snapshot);
  gSessionCleanedUp.store(true);
  // The heap-dump part's temporary stream and last dump are closed and
  // deleted by their part.
  if (gSession->_cpuSession != nullptr) gSession->_cpuSession->closeTempFiles(nullptr);
  if (LiveHeapProfilingSession* heap = gLiveHeapSession.load(std::memory_order_acquire)) heap->closeAllocTempFiles();
  // Command 1 may replace the settings meanwhile, under these locks.
  gSession->lock(THREAD_LOCK | CLASS_LOCK, nullptr);
  if (gSession->_settings != nullptr) gSession->_settings->deleteConfigCopy();
  gSession->unlock(THREAD_LOCK | CLASS_LOCK, nullptr);
  deleteHandedOutTempFiles();
  if (ti != nullptr && snapshot != nullptr) ti->RawMonitorExit(snapshot);

  // The script file that the Java half registered last.
  gSession->lock(CLASS_LOCK, nullptr);
  std::u16string* script = gUpwardCalls.takeScriptFileName();
  gSession->unlock(CLASS_LOCK, nullptr);
  if (script != nullptr) {
    if (!script->empty()) platform::removeFile(utf16ToUtf8(script->data(), script->size()).c_str());
    delete script;
  }
}

void runCommLoop(JNIEnv* env, jobject context) {
  LiveProfilingSession* session = gSession;
  Communicator* _communicator = session->_communicator;
  MV_ASSERT_NOT_NULL(_communicator);
  LiveCommunicator* comm = static_cast<LiveCommunicator*>(_communicator);
  // The communicator of the next connection becomes the session's once it
  // has accepted its front end: until then the session keeps the one of the
  // connection that ended (state 3), so that start-up's wait for a front end
  // cannot miss that the connection closed. A communicator that is replaced
  // lives on until the next replacement, for threads that poll the session's
  // communicator and may still be reading the one they loaded.
  LiveCommunicator* retired = nullptr;
  for (;;) {
    comm->setEnvironment(env, context);
    bool connected = comm->getState() == COMM_SESSION_STARTED || comm->connect(nullptr);
    // A new front end has seen no class or method record yet.
    if (connected && session->_classSession != nullptr) session->_classSession->clearSentFlags(env);
    Communicator* published = __atomic_load_n(&session->_communicator, __ATOMIC_ACQUIRE);
    if (published != comm) {
      __atomic_store_n(&session->_communicator, static_cast<Communicator*>(comm), __ATOMIC_RELEASE);
      delete retired;
      retired = static_cast<LiveCommunicator*>(published);
    }
    comm->serveConnection(connected);
    // The VM is ending: no tear-down and no next front end, the thread ends
    // before the VM exits.
    if (isCommunicationEnding()) break;
    if (comm->_sessionStarted) {
      tearDownRecordings(session, env);
      if (comm->_kill || comm->_signal || comm->_listenFailed || gCleanUpOnDisconnect.load()) break;
      callResetErrorReport(env);
      MessageUtil::printMessage("Disconnected. Waiting for reconnection.");
    }
    if (!comm->_sessionStarted && comm->_listenFailed) return;
    // A listening socket that keeps failing to accept (no descriptors left,
    // say) is retried at a slow pace instead of in a busy loop.
    if (!connected) timedWait(session, 1000, env);
    auto* next = new LiveCommunicator(session, session->_port);
    next->adoptListenSocket(comm);
    comm = next;
  }
  // The listening socket is closed only now: it served every connection.
  comm->SocketCommunicator::disconnect();
}

} // namespace mervolant

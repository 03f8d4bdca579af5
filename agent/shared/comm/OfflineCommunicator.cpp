#include "comm/OfflineCommunicator.h"

#include <mutex>

#include "core/AgentOptions.h"
#include "core/LiveProfilingSession.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

OfflineCommunicator::~OfflineCommunicator() {
  if (_realWriter != nullptr) {
    delete _writer;
    _writer = _realWriter;
    _realWriter = nullptr;
  }
}

CharVectorDataWriter* OfflineCommunicator::collector() const {
  return _realWriter != nullptr ? static_cast<CharVectorDataWriter*>(_writer) : nullptr;
}

bool OfflineCommunicator::connect(jobject runnable) {
  if (!LiveCommunicator::connect(runnable) || _writer == nullptr) {
    closeClientSocket();
    return false;
  }
  _realWriter = _writer;
  _writer = new CharVectorDataWriter(_env, _context);
  return true;
}

void OfflineCommunicator::flush() {
  CharVectorDataWriter* collecting = collector();
  if (collecting == nullptr) {
    Communicator::flush();
    return;
  }
  collecting->flush();
  const std::vector<char>& bytes = collecting->getBytes();
  if (!bytes.empty()) {
    _realWriter->writeBytes(bytes.data(), static_cast<int>(bytes.size()));
    _realWriter->flush();
    collecting->clear();
  }
  // The Java side (or the socket) that cannot take the answer ends the pass.
  if (_realWriter->isFailed()) _closed = true;
}

void OfflineCommunicator::disconnect() {
  if (_realWriter != nullptr) {
    delete _writer;
    _writer = _realWriter;
    _realWriter = nullptr;
  }
  LiveCommunicator::disconnect();
}

bool OfflineCommunicator::handleCommand(int command) { return LiveCommunicator::handleCommand(command); }

namespace {

// The communicator of the previous pass: other threads that loaded the
// session's communicator may still read it until the next pass.
Communicator* gRetiredCommunicator = nullptr;

// Passes of two Java threads run one after the other: each replaces the
// session's communicator. Never destroyed (a pass may run while the
// process ends).
std::mutex& passMutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}

} // namespace

void runOfflineComm(JNIEnv* env, jobject context, std::int32_t port) {
  if (!gAgentOptions.offline) {
    MessageUtil::printMessage("ERROR: offline requests are only served in offline mode.");
    return;
  }
  std::lock_guard<std::mutex> pass(passMutex());
  LiveProfilingSession* session = gSession;
  delete gRetiredCommunicator;
  gRetiredCommunicator = session->currentCommunicator();
  session->_port = port;
  auto* comm = new OfflineCommunicator(session, port);
  comm->setEnvironment(env, context);
  __atomic_store_n(&session->_communicator, static_cast<Communicator*>(comm), __ATOMIC_RELEASE);

  bool connected = comm->getState() == COMM_SESSION_STARTED || comm->connect(nullptr);
  comm->serveConnection(connected);
  if (comm->_sessionStarted) {
    tearDownRecordings(session, env);
    comm->SocketCommunicator::disconnect();
  }
  // The context is the caller's and is released after the pass.
  comm->setEnvironment(nullptr, nullptr);
}

} // namespace mervolant

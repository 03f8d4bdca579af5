#include "comm/Communicator.h"

#include "comm/CommState.h"

#include <cstring>
#include <new>

#include "comm/LiveRequests.h"
#include "comm/SnapshotSections.h"
#include "comm/SnapshotWriter.h"
#include "core/ClassProfilingSession.h"
#include "core/ProfilingSession.h"
#include "core/SamplerSession.h"
#include "core/SessionSettings.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/MonitorViews.h"
#include "cpu/QuickInfo.h"
#include "heap/HeapProfilingSession.h"
#include "heap/Heapdump.h"
#include "heap/ObjectFieldValues.h"
#include "heap/ObjectQueries.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/Crc32.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/MessageUtil.h"

#include "runtime/Clock.h"

namespace mervolant {

const unsigned char kRequestEndMarker[8] = {0xBC, 0xC0, 0x89, 0x30, 0x77, 0x71, 0x17, 0xFA};

namespace {

// Payload buffers up to this size are kept for the next request.
constexpr std::int32_t kKeptPayloadCapacity = 64 * 1024;
// The first size of the payload buffer, and the steps in which it first grows.
constexpr std::int32_t kPayloadChunk = 64 * 1024;

constexpr int kCommandClose = 0;
constexpr int kCommandHello = 2;
constexpr int kCommandLoadInfo = 76;

} // namespace

static_assert(kMaxPayloadSize == 4 + 4 + kMaxConfigTextLength + 2 + 65535 + 1,
              "the largest payload is a settings request with the largest configuration text");

bool chooseRequestSize(std::int32_t s1, std::int32_t s2, std::int32_t s3, std::int32_t* size) {
  if (s1 == s2 || s1 == s3) {
    *size = s1;
    return true;
  }
  if (s2 == s3) {
    *size = s2;
    return true;
  }
  return false;
}

Communicator::Communicator(ProfilingSession* session) : _session(session) {}

Communicator::~Communicator() {
  delete _writer;
  delete _reader;
}

void Communicator::setStreams(DataWriter* writer, DataReader* reader) {
  if (writer != _writer) delete _writer;
  if (reader != _reader) delete _reader;
  _writer = writer;
  _reader = reader;
}

void Communicator::setEnvironment(JNIEnv* env, jobject context) {
  _env = env;
  _context = context;
  if (_writer != nullptr) {
    _writer->setEnv(env);
    _writer->setContext(context);
  }
}

void Communicator::flush() {
  if (_writer != nullptr) _writer->flush();
}

void Communicator::pauseAfterDamage() { timedWait(_session, 1000, _env); }

bool Communicator::run() {
  if (_closed) return true;
  for (;;) {
    if (_stop) return true;
    if (!processRequest()) return false;
    if (_closed) return true;
  }
}

void Communicator::serveConnection(bool connected) {
  if (connected) {
    MessageUtil::debug(DEBUG_COMMUNICATION, 1, "connection established\n");
    if (run() && getState() == COMM_SESSION_STARTED) {
      setState(COMM_CLOSED);
      markFrontEndConnected();
    }
  }
  disconnect();
}

void Communicator::writeReplyHeader(int command, std::int32_t requestValue) {
  _writer->writeLong(_session != nullptr ? _session->_startTime.load() : -1);
  _writer->writeInt(command);
  _writer->writeLong(currentTimeMicros());
  _writer->writeInt(requestValue);
}

bool Communicator::growPayload(std::int32_t kept, std::int32_t size) {
  // Doubling from one chunk on: the buffer is never more than twice the
  // bytes that arrived (or one chunk), whatever size was announced.
  std::int64_t wanted = _payloadCapacity < kPayloadChunk ? kPayloadChunk : 2 * std::int64_t{_payloadCapacity};
  auto capacity = static_cast<std::int32_t>(wanted < size ? wanted : size);
  std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[static_cast<std::size_t>(capacity)]);
  if (!grown) {
    // Nothing of a failed request is kept.
    _payload.reset();
    _payloadCapacity = 0;
    MessageUtil::printMessage("comm error: could not allocate %d bytes", capacity);
    return false;
  }
  if (kept > 0) std::memcpy(grown.get(), _payload.get(), static_cast<std::size_t>(kept));
  _payload = std::move(grown);
  _payloadCapacity = capacity;
  return true;
}

bool Communicator::readPayload(std::int32_t size, std::uint32_t crc) {
  MessageUtil::debug(DEBUG_COMMUNICATION, 1, "reading buffer %d\n", size);
  // Memory grows with the bytes that arrive, not with the size the request
  // announces.
  std::int32_t done = 0;
  while (done < size) {
    if (done == _payloadCapacity && !growPayload(done, size)) return false;
    std::int32_t want = (size < _payloadCapacity ? size : _payloadCapacity) - done;
    int read = _reader->readFully(_payload.get() + done, want);
    done += read;
    if (read != want) return false;  // the connection failed; the tail closes it
  }
  std::uint32_t computed = size > 0 ? computeCrc32(_payload.get(), static_cast<std::size_t>(size)) : 0;
  if (computed != crc) {
    MessageUtil::printMessage("comm error: crcs don't match %d %d", static_cast<int>(crc),
                              static_cast<int>(computed));
    return false;
  }
  return true;
}

void Communicator::releasePayload() {
  if (_payloadCapacity > kKeptPayloadCapacity) {
    _payload.reset();
    _payloadCapacity = 0;
  }
}

void Communicator::recover() {
  MessageUtil::printMessage("trying to recover");
  long zeros = 0;
  while (!_reader->isFailed()) {
    int b = _reader->readByte() & 0xFF;
    if (_reader->isFailed()) break;
    if (b == 0) {
      ++zeros;
    } else if (b == 1 && zeros >= kRecoveryZeroBytes) {
      break;
    }
  }
}

void Communicator::reportDamage() {
  pauseAfterDamage();
  if (_acknowledge) {
    _writer->writeByte(1);
    flush();
  }
  recover();
}

bool Communicator::processFramedRequest(int command, std::int32_t requestValue) {
  DataReader* transport = _reader;
  std::int32_t s1 = transport->readInt();
  std::int32_t s2 = transport->readInt();
  std::int32_t s3 = transport->readInt();
  if (transport->isFailed()) return true;  // truncated: the tail closes the connection
  std::int32_t size = 0;
  if (!chooseRequestSize(s1, s2, s3, &size)) {
    MessageUtil::printMessage("comm error: 3 different command sizes %d %d %d", s1, s2, s3);
    reportDamage();
    return true;
  }
  // A size that the copies agree on must still be one that a request can
  // have: nothing is allocated for a negative or absurd one.
  if (size < 0 || size > kMaxPayloadSize) {
    MessageUtil::printMessage("comm error: invalid command size %d", size);
    reportDamage();
    return true;
  }
  if (_acknowledge) {
    _writer->writeByte(0);
    flush();
  }
  std::uint32_t crc = static_cast<std::uint32_t>(transport->readInt());
  if (transport->isFailed()) return true;
  if (!readPayload(size, crc)) {
    if (!transport->isFailed()) reportDamage();
    releasePayload();
    return true;
  }
  // The check's acknowledge byte and the reply header leave in one send: the
  // header follows the byte at once anyway.
  if (_acknowledge) _writer->writeByte(0);
  writeReplyHeader(command, requestValue);
  flush();
  // The handler reads its arguments from the payload alone; a fresh reader
  // per request starts without a failure of an earlier one.
  ByteArrayDataReader payload(_payload.get(), size);
  _reader = &payload;
  MessageUtil::debug(DEBUG_COMMUNICATION, 1, "processing command %d\n", command);
  bool handled = handleCommand(command);
  MessageUtil::debug(DEBUG_COMMUNICATION, 1, "processing command %d done\n", command);
  _reader = transport;
  releasePayload();
  _writer->writeBytes(kRequestEndMarker, kRequestEndMarkerSize);
  flush();
  return handled;
}

bool Communicator::processRequest() {
  DataReader* transport = _reader;
  beginRequest();
  MessageUtil::debug(DEBUG_COMMUNICATION, 3, "reading command\n");
  int command = transport->readInt();
  MessageUtil::debug(DEBUG_COMMUNICATION, 3, "reading event (command %d)\n", command);
  std::int32_t requestValue = transport->readInt();

  // A connection that went away inside the request header gets no answer.
  if (!transport->isFailed()) {
    switch (command) {
      case kCommandHello:
        writeReplyHeader(command, requestValue);
        _writer->writeInt(kIdSize);
        _writer->writeByte(0);
        flush();
        MessageUtil::debug(DEBUG_COMMUNICATION, 3, "wrote id size\n");
        break;
      case kCommandLoadInfo:
        if (transport->readByte() != 0) setKeepVmAliveWish();
        if (transport->isFailed()) break;
        writeReplyHeader(command, requestValue);
        writeLoadInfo(_session, _writer, _env);
        flush();
        MessageUtil::debug(DEBUG_COMMUNICATION, 3, "wrote load info\n");
        break;
      case kCommandClose:
        _closed = true;
        break;
      default:
        if (!processFramedRequest(command, requestValue)) return false;
        break;
    }
  }

  MessageUtil::debug(DEBUG_COMMUNICATION, 3, "flushing\n");
  if (!_closed) flush();
  if (_writer->isFailed() || _reader->isFailed()) _closed = true;
  MessageUtil::debug(DEBUG_COMMUNICATION, 1, "error %d\n", _closed ? 1 : 0);
  return true;
}

void Communicator::handleHeapCommand(int command, DataWriter* w, DataReader* r) {
  HeapProfilingSession* heap = _session->_heapSession;
  if (heap == nullptr) {
    if (command == 107) writeQuickInfo(nullptr, true, *r, *w);
    return;
  }
  switch (command) {
    case 3:
      heap->handleRecordedObjectsRequest(w, r);
      break;
    case 4:
      heap->handleAllObjectsRequest(w);
      break;
    case 24:
      heap->handleAllocationTreeRequest(w, r);
      break;
    case 25:
      heap->handleTransmittedSubTreeRequest(w, r);
      break;
    case 51:
      heap->handleAllocationHotspotsRequest(w, r);
      break;
    case 52:
      heap->handleHotspotBacktraceRequest(w, r);
      break;
    case 112:
      heap->handleSelectionClassesRequest(w, r);
      break;
    default:
      heap->handleQuickInfoRequest(w, r);
      break;
  }
}

void Communicator::handleHeapDumpCommand(int command, DataWriter* w, DataReader* r) {
  Heapdump* part = _session->_heapdump;
  switch (command) {
    case 7:
      part->handleHeapDumpRequest(w, r);
      break;
    case 13:
      part->handleAllocationTreeRequest(w, r);
      break;
    case 20:
      part->handleSubTreeRequest(w, r);
      break;
    case 21:
      part->handleNodeSelectionRequest(w, r);
      break;
    case 53:
      part->handleAllocationHotspotsRequest(w, r);
      break;
    case 78:
      part->handleHotspotBacktraceRequest(w, r);
      break;
    default:
      part->handleQuickInfoRequest(w, r);
      break;
  }
}

bool Communicator::handleCommand(int command) {
  DataWriter* w = _writer;
  DataReader* r = _reader;
  switch (command) {
    case 23:  // stop: the loop ends after this reply
      _stop = true;
      break;
    case 44:
      if (_session != nullptr) _session->writeSessionInfo(w, r);
      break;
    case 46:  // stop and end the process (in disconnect)
      _stop = true;
      _kill = true;
      break;
    case 48:  // stop and interrupt the process (in disconnect)
      _signal = true;
      _stop = true;
      break;
    case 115: {  // complexity recording through the probe handler
      bool on = r->readByte() != 0;
      if (!r->isFailed()) callSetComplexityRecording(w->getEnv(), on);
      break;
    }

    // Heap part: class statistics, allocation trees, hot spots, the classes
    // of a selection and the quick info of its current view tree.
    case 3: case 4: case 24: case 25: case 51: case 52: case 112: case 107:
      if (_session != nullptr) handleHeapCommand(command, w, r);
      break;
    // Heap-dump part: 7 a heap dump and its delivery, 13 the allocation tree
    // of an object set, 20 its sub-trees, 21 the nodes of a selection, 53 the
    // allocation hot spots, 78 a hot spot's backtrace, 110 the quick info of
    // the last tree.
    case 7: case 13: case 20: case 21: case 53: case 78: case 110:
      if (_session != nullptr && _session->_heapdump != nullptr) handleHeapDumpCommand(command, w, r);
      break;
    // Object queries of the heap part: 68 the field values of objects.
    case 68:
      if (_session != nullptr) handleObjectFieldValuesRequest(_session, w, r);
      break;
    // Object queries of the heap walker, evaluated by the Java half.
    case 80:
      handleToStringRequest(w, r);
      break;
    case 82:
      handleBooleanExpressionRequest(w, r);
      break;
    case 83:
      handleStringExpressionRequest(w, r);
      break;
    case 84:
      handlePrimitiveExpressionRequest(w, r);
      break;
    case 88: case 104:
      handleRunScriptRequest(w, r);
      break;
    // Probe data and payload views of the CPU part.
    case 57: case 85: case 86: case 92: case 105: case 106: case 108: case 109: case 111: case 114:
      if (_session != nullptr && _session->_cpuSession != nullptr) {
        handleProbeCommand(*_session->_cpuSession, command, w, r, _env);
      } else if (command == 92) {
        w->writeLong(0);
      }
      break;
    case 62:
      writeProbeMetaData(_env, w, false);
      break;
    // CPU part: 50 the call tree of a transient view, 102 the script methods.
    case 50:
      if (_session != nullptr && _session->_cpuSession != nullptr) _session->_cpuSession->writeCallTree(w, r, _env);
      break;
    case 102:
      if (_session != nullptr && _session->_cpuSession != nullptr) _session->_cpuSession->writeJavaScriptNodes(w, _env);
      break;
    // CPU part: 9 the stored call-tree view's subtree, 10 a hot spot's
    // backtrace, 11 the thread infos, 41 the call tree down to a node,
    // 42 the hot spots.
    case 9:
      if (_session != nullptr && _session->_cpuSession != nullptr) _session->_cpuSession->writeSubTree(w, r);
      break;
    case 10:
      if (_session != nullptr && _session->_cpuSession != nullptr) _session->_cpuSession->writeHotspotBacktrace(w, r);
      break;
    case 42:
      if (_session != nullptr && _session->_cpuSession != nullptr) _session->_cpuSession->writeHotspotList(w, r, _env);
      break;
    case 11:
      if (_session != nullptr && _session->_cpuSession != nullptr) _session->_cpuSession->writeThreadInfos(w, _env);
      break;
    case 41:
      if (_session != nullptr && _session->_cpuSession != nullptr) {
        _session->_cpuSession->writeCallTreeToNode(w, r, _env);
      }
      break;
    // Monitor views.
    case 35:
      if (_session != nullptr) writeMonitorHistory(_session, *w, w->getEnv());
      break;
    case 36:
      if (_session != nullptr) writeCurrentMonitors(_session, *w, w->getEnv());
      break;
    case 37: {
      std::int32_t kind = r->readInt();
      if (_session != nullptr && !r->isFailed()) writeMonitorNames(_session, *w, kind, w->getEnv());
      break;
    }
    // CPU part: 74 the kept thread dumps and the thread infos (a snapshot
    // takes no dump: its byte is read and left), 79 the execution sites.
    case 74:
      r->readByte();
      if (_session != nullptr && _session->_cpuSession != nullptr) _session->_cpuSession->writeThreadData(w, _env);
      break;
    case 79:
      if (_session != nullptr && _session->_cpuSession != nullptr) {
        _session->_cpuSession->writeExecutionSites(w, r, _env);
      }
      break;
    // CPU part: 65 call traces, 72 method statistics, 75 a monitor's object tag.
    case 65:
      if (_session != nullptr && _session->_cpuSession != nullptr) _session->_cpuSession->writeCallTraces(w, _env);
      break;
    case 72:
      if (_session != nullptr && _session->_cpuSession != nullptr) _session->_cpuSession->writeAllMethodStats(w, _env);
      break;
    case 75:
      if (_session != nullptr && _session->_cpuSession != nullptr) {
        _session->_cpuSession->writeMonitorObjectTag(w, r, _env);
      } else {
        w->writeLong(0);
      }
      break;
    // Sampler part: the telemetry, emptied.
    case 22:
      if (_session != nullptr) {
        SamplerSession* sampler = _session->_samplerSession.load(std::memory_order_acquire);
        if (sampler != nullptr) sampler->writeAndClear(w, _env);
      }
      break;
    // Snapshots.
    case 32:
      if (_session != nullptr) handleSaveSnapshotRequest(_session, w, r);
      break;

    // Class part: view filters and pending descriptors.
    case 34:
      if (_session != nullptr && _session->_classSession != nullptr) _session->_classSession->readFilterSettings(r, _env);
      break;
    case 60:
      if (_session != nullptr && _session->_classSession != nullptr) _session->_classSession->writeNewDescriptors(w);
      break;

    default:  // no row: nothing beyond the end marker
      break;
  }
  return true;
}

void writeJavaByteArray(DataWriter* writer, jbyteArray array) {
  JNIEnv* env = writer->getEnv();
  if (env == nullptr) {
    writer->writeByte(0);
    return;
  }
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    MessageUtil::debug(DEBUG_COMMUNICATION, 1, "java exception while relaying a byte array\n");
    writer->writeByte(0);
    // The communication thread never returns to Java: every local
    // reference it is given must be deleted.
    if (array != nullptr) env->DeleteLocalRef(array);
    return;
  }
  if (array == nullptr) {
    writer->writeByte(0);
    return;
  }
  jsize length = env->GetArrayLength(array);
  jbyte* elements = env->GetByteArrayElements(array, nullptr);
  if (elements == nullptr) {
    writer->writeByte(0);
  } else {
    writer->writeByte(1);
    writer->writeBytes(elements, length);
    env->ReleaseByteArrayElements(array, elements, JNI_ABORT);
  }
  env->DeleteLocalRef(array);
}

jbyteArray readRequestByteArray(DataReader* reader, JNIEnv* env) {
  std::int32_t n = reader->readInt();
  if (n <= 0 || reader->isFailed()) return nullptr;
  if (n > reader->available()) {
    MessageUtil::printMessage("comm error: byte array of %d bytes exceeds the request", n);
    return nullptr;
  }
  std::unique_ptr<jbyte[]> bytes(new (std::nothrow) jbyte[static_cast<std::size_t>(n)]);
  if (!bytes || reader->readFully(bytes.get(), n) != n || env == nullptr) return nullptr;
  jbyteArray array = env->NewByteArray(n);
  if (array == nullptr) {
    env->ExceptionClear();
    MessageUtil::printMessage("ERROR: could not allocate array");
    return nullptr;
  }
  env->SetByteArrayRegion(array, 0, n, bytes.get());
  return array;
}

void relayByteArrayRequest(DataReader* reader, DataWriter* writer, jclass clazz, jmethodID method,
                           bool writeResult) {
  JNIEnv* env = writer->getEnv();
  jbyteArray result = nullptr;
  if (jbyteArray array = readRequestByteArray(reader, env)) {
    result = static_cast<jbyteArray>(env->CallStaticObjectMethod(clazz, method, array));
    env->DeleteLocalRef(array);
  }
  if (writeResult) {
    writeJavaByteArray(writer, result);
    return;
  }
  // Without an answer an exception of the Java half must still not stay
  // pending on this thread.
  clearJavaException(env);
  if (result != nullptr) env->DeleteLocalRef(result);
}

} // namespace mervolant

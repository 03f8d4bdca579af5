#include "comm/SnapshotProfilingSession.h"

#include <cstdio>
#include <memory>
#include <unordered_set>

#include "comm/SnapshotFormat.h"
#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/SamplerSession.h"
#include "cpu/CSTVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/CpuViewBuilder.h"
#include "cpu/CpuSnapshotSection.h"
#include "cpu/MonitorViews.h"
#include "cpu/ThreadData.h"
#include "heap/HeapProfilingSession.h"
#include "heap/Heapdump.h"
#include "platform/Files.h"
#include "runtime/Clock.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/GzFileDataReader.h"
#include "runtime/MessageUtil.h"
#include "runtime/TempFiles.h"

namespace mervolant {

namespace {

constexpr int kFrontEndCopyChunk = 40960;

// Adds every visited node to a set.
class CSTAddIdsVisitor : public CSTVisitor {
 public:
  explicit CSTAddIdsVisitor(std::unordered_set<const void*>* ids) : _ids(ids) {}
  bool visit(CallStackTree* node) override {
    _ids->insert(node);
    return true;
  }

 private:
  std::unordered_set<const void*>* _ids;
};

// Copies the rest of the Java half's section into a new "mfd" file: from
// version 41 a long length and that many bytes, before it everything the
// reader still delivers. Answers the path, or an empty one after a failure.
std::string copyFrontEndData(DataReader* reader, std::int32_t version) {
  std::string path = createTempFile("mfd", getTempDir(), false);
  if (path.empty()) {
    MessageUtil::printMessage("ERROR: Could not create temp file (prefix %s)", "mfd");
    MessageUtil::printMessage(
        "ERROR: Could not get temp file name. Please check your TMP and TMPDIR environment variables.");
    return path;
  }
  std::FILE* file = std::fopen(path.c_str(), "w+b");
  if (file == nullptr) {
    MessageUtil::printMessage("ERROR: Could not open frontend data temp file.");
    platform::removeFile(path.c_str());
    return std::string();
  }
  bool ok = true;
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kFrontEndCopyChunk]);
  if (version >= 41) {
    std::int64_t length = reader->readLong();
    ok = !reader->isFailed() && length >= 0;
    for (std::int64_t done = 0; ok && done < length;) {
      std::int64_t left = length - done;
      int want = left < kFrontEndCopyChunk ? static_cast<int>(left) : kFrontEndCopyChunk;
      int n = reader->readFully(chunk.get(), want);
      if (std::fwrite(chunk.get(), 1, static_cast<std::size_t>(n), file) != static_cast<std::size_t>(n)) {
        MessageUtil::printMessage("ERROR: could not write frontend data temp file");
        ok = false;
      } else if (n != want) {
        MessageUtil::printMessage("ERROR: the snapshot ends inside its probe data");
        ok = false;
      }
      done += n;
    }
  } else {
    while (ok && !reader->isFailed()) {
      int n = reader->read(chunk.get(), kFrontEndCopyChunk);
      if (n > 0 && std::fwrite(chunk.get(), 1, static_cast<std::size_t>(n), file) != static_cast<std::size_t>(n)) {
        MessageUtil::printMessage("ERROR: could not write frontend data temp file");
        ok = false;
      }
    }
  }
  if (std::fclose(file) != 0) ok = false;
  if (!ok) {
    platform::removeFile(path.c_str());
    return std::string();
  }
  return path;
}

} // namespace

SnapshotProfilingSession::SnapshotProfilingSession() : _cpuData(new CpuSnapshotData()) {
  // The parts that keep data of a snapshot; the CPU, heap, heap-dump and
  // sampler parts join them as they are built.
  _classSession = new ClassProfilingSession(this);
  _samplerSession.store(new SamplerSession(this));
  // The read threads' trees go into the CPU part's dead-threads file (in
  // memory without one); a save of the snapshot reads them back from it.
  _cpuSession = new CpuProfilingSession(this, getTempDir());
  _cpuData->spillFile = &_cpuSession->_deadThreads;
  _cpuData->foldedSource = &_cpuSession->_viewSource;
  _cpuData->scriptMethods = &_cpuSession->_scriptMethods;
  _cpuData->newScriptMethods = &_cpuSession->_newScriptMethods;
  _heapSession = new HeapProfilingSession(this);
  _heapdump = new Heapdump(this);
}

SnapshotProfilingSession::~SnapshotProfilingSession() {
  delete _communicator;
  _communicator = nullptr;
  delete _snapshotReader;
  delete _cpuData;
  delete _cpuSession;
  _cpuSession = nullptr;
  delete _heapSession;
  _heapSession = nullptr;
  delete _heapdump;
  _heapdump = nullptr;
  delete _classSession;
  delete _samplerSession.exchange(nullptr);
  if (!_probeDataPath.empty()) platform::removeFile(_probeDataPath.c_str());
}

void SnapshotProfilingSession::readCpuSection(DataReader* reader, std::int32_t version, bool metadataOnly,
                                              JNIEnv* env) {
  _cpuData->allUrls = isAllUrls();
  _cpuData->sessionStartTime = _startTime.load();
  jobject collector = _communicator != nullptr ? _communicator->_context : nullptr;
  readCpuSnapshotSection(_cpuData, *reader, version, metadataOnly, env, collector);
  // The CPU part serves the views from what was read: it owns the thread
  // records from here (the section data keeps them listed for a save of the
  // snapshot) and starts from the merged tree of all threads.
  CpuSnapshotData& data = *_cpuData;
  CpuProfilingSession& cpu = *_cpuSession;
  cpu._threads = data.threads;
  data.ownsThreads = false;
  cpu._noCpuData = data.noCpuData;
  cpu._allocRecordingWithCpu = data.allocRecordingWithCpu;
  cpu._cpuMode = data.cpuMode;
  cpu._monitors.blockedThreshold.store(data.blockedThreshold, std::memory_order_relaxed);
  cpu._monitors.waitingThreshold.store(data.waitingThreshold, std::memory_order_relaxed);
  if (data.hasCallTraces) {
    delete cpu._callTraces;
    cpu._callTraces = new std::vector<CallTraceEntry>(data.callTraces);
  }
  CpuViewData& from = data.callTreeViewData;
  CpuViewData& view = cpu._callTreeViewData;
  if (from.mergedTree != nullptr) {
    if (view.mergedTree != nullptr) view.mergedTree->deleteTree();
    view.mergedTree = from.mergedTree;
    view.viewTree = from.mergedTree;
    view.threadStateMode = from.threadStateMode;
    view.aggregationLevel = from.aggregationLevel;
    from.mergedTree = nullptr;
    from.viewTree = nullptr;
  }
}

bool SnapshotProfilingSession::open(jobject runnable, const char* path, std::int32_t mask, JNIEnv* env,
                                    jobject context, jobject transformer) {
  auto* communicator = new SnapshotCommunicator(this, env, context);
  _communicator = communicator;
  _snapshotReader = new GzFileDataReader(path);
  if (_snapshotReader->isFailed()) MessageUtil::printMessage("Error opening snapshot.");
  _readResult = readSnapshot(_snapshotReader, env, transformer, mask, &_probeDataPath);
  bool connected = communicator->connect(runnable);
  communicator->serveConnection(connected);
  return connected && _readResult >= 1;
}

SnapshotCommunicator::SnapshotCommunicator(SnapshotProfilingSession* session, JNIEnv* env, jobject context)
    : SocketCommunicator(session, kEphemeralPort) {
  _acknowledge = true;
  setState(COMM_WAITING);
  setEnvironment(env, context);
}

bool SnapshotCommunicator::handleCommand(int command) {
  switch (command) {
    case 33:
      writeSnapshotData(_writer);
      return true;
    case 91:
      readSelectedIds(_reader);
      return true;
    // The monitor views from the data read.
    case 35:
      writeSnapshotMonitorHistory(_session, *snapshotSession()->_cpuData, *_writer);
      return true;
    case 36:
      writeSnapshotCurrentMonitors(_session, *snapshotSession()->_cpuData, *_writer);
      return true;
    case 37: {
      const std::int32_t kind = _reader->readInt();
      if (!_reader->isFailed()) writeSnapshotMonitorNames(_session, *snapshotSession()->_cpuData, *_writer, kind);
      return true;
    }
    default:
      return Communicator::handleCommand(command);
  }
}

void SnapshotCommunicator::writeSnapshotData(DataWriter* writer) {
  SnapshotProfilingSession* session = snapshotSession();
  DataWriter& w = *writer;
  GzFileDataReader* reader = session->_snapshotReader;
  std::int32_t result = session->_readResult;
  std::int32_t version = session->_version;
  bool error = reader == nullptr || reader->isFailed() || result < 1;
  w.writeInt(result);
  w.writeInt(session->_reserved);
  w.writeBoolean(error);
  ClassProfilingSession* classes = session->_classSession;
  if (!error && version < 10000) {
    w.writeBoolean(session->_headerFlag);
    writeHeaderTail(session->_headerTail, writer);
    // The loaded objects whose old ids the front end maps: thread, class and
    // method records, the heap dump's allocation-tree nodes and the monitor
    // tree's nodes.
    std::unordered_set<const void*> loaded;
    std::unordered_set<const void*> threads;
    for (ThreadData* t : session->_cpuData->threads) threads.insert(t);
    loaded.insert(threads.begin(), threads.end());
    for (ClassData* c : classes->classes()) loaded.insert(c);
    for (MethodDesc* m : classes->methods()) loaded.insert(m);
    if (session->_heapdump != nullptr) {
      CSTAddIdsVisitor add(&loaded);
      accept(session->_heapdump->allocationRoot(), add);
    }
    if (version >= 52) {
      CSTAddIdsVisitor add(&loaded);
      accept(session->_cpuData->monitorTree, add);
    }
    std::int32_t idSize = reader->getIdSize();
    w.writeInt(idSize);
    // Old id -> loaded object for the objects of a set: the address as 8 raw
    // bytes (the thread records' list: as a long).
    const DataReader::IdMap* ids = reader->getIdMap();
    auto writeIds = [&](const std::unordered_set<const void*>& objects, bool asLong) {
      if (ids != nullptr) {
        DataReader::IdMap::Enumerator e = ids->enumerator();
        while (auto* entry = e.nextElement()) {
          if (objects.count(entry->value) == 0) continue;
          w.writeByte(1);
          w.writeId(static_cast<std::uint64_t>(entry->key), idSize);
          auto address = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(entry->value));
          if (asLong) {
            w.writeLong(address);
          } else {
            w.writeRawLong(address);
          }
        }
      }
      w.writeByte(0);
    };
    writeIds(loaded, false);
    writeIds(threads, true);
    std::string data = copyFrontEndData(reader, version);
    if (data.empty()) {
      w.writeByte(1);
    } else {
      w.writeByte(0);
      w.writeByte(1);
      w.writeString(data.c_str(), static_cast<int>(data.size()));
      if (session->_probeDataPath.empty()) {
        w.writeByte(0);
      } else {
        w.writeByte(1);
        w.writeString(session->_probeDataPath.c_str(), static_cast<int>(session->_probeDataPath.size()));
      }
      // The front end owns both files from now on.
      session->_probeDataPath.clear();
    }
  }
  classes->writeNewDescriptors(writer);
  w.writeLong(currentTimeMicros());
  w.writeInt(0);
  // The thread infos, the bookmarks read from the sampler section and the
  // records they name, as command 11 writes them.
  session->_cpuSession->writeThreadInfos(writer, _env);
  delete session->_snapshotReader;
  session->_snapshotReader = nullptr;
}

void SnapshotCommunicator::readSelectedIds(DataReader* reader) {
  CpuProfilingSession* cpu = snapshotSession()->_cpuSession;
  if (cpu == nullptr) return;
  mergeAllThreads(cpu->_viewSource, *reader, cpu->_callTreeViewData);
  cpu->callTreeViewRebuilt();
  cpu->_viewSource.selectedNode() = nullptr;
}

} // namespace mervolant

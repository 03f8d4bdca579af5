/*
 * Keeps a session's allocation call tree and its last heap dump file, and streams that file out as
 * a command answer or as part of a snapshot. Nodes of other trees are mapped into the allocation
 * tree level by level along their root path. A request may first produce a dump, then the answer
 * marks it as sent; the path and the sent flag, both handled under the dump mutex, decide whether
 * a snapshot still picks the file up. Separately, a scratch file holds zero-filled blocks: it must
 * be opened before blocks are appended, written or read, and it is deleted with the object.
 */
#include "heap/Heapdump.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "core/AgentOptions.h"
#include "core/ClassProfilingSession.h"
#include "core/LockMask.h"
#include "core/SessionLock.h"
#include "core/UpwardCalls.h"
#include "cpu/CSTVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "heap/AllocationTag.h"
#include "platform/Files.h"
#include "runtime/Clock.h"
#include "runtime/Crc32.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/MessageUtil.h"
#include "runtime/TempFiles.h"

namespace mervolant {

namespace {

// Old snapshots mark the "unrecorded" node by the method value 1.
constexpr std::uintptr_t kLegacyUnrecordedMarker = 1;
// The had-data flag of the snapshot header tail: a heap dump exists.
constexpr int kHadHeapDump = 6;
// Files are copied into answers in chunks of this size.
constexpr int kCopyChunk = 20480;

// The marker sits in the pointer field but is no address, so it has to be replaced before anything
// dereferences the method.
class CSTLegacyUnrecordedVisitor : public CSTVisitor {
 public:
  explicit CSTLegacyUnrecordedVisitor(MethodDesc* unrecorded) : _unrecorded(unrecorded) {}
  bool visit(CallStackTree* node) override {
    if (reinterpret_cast<std::uintptr_t>(node->method) == kLegacyUnrecordedMarker) node->method = _unrecorded;
    return true;
  }

 private:
  MethodDesc* _unrecorded;
};

// Null when there is no class part; unrecordedChild then lands on the same root child as nodes
// without a method.
MethodDesc* unrecordedMethodOf(ProfilingSession* session) {
  if (session == nullptr || session->_classSession == nullptr) return nullptr;
  return session->_classSession->mergedNodeMethod(kUnrecordedSlot);
}

void printTempFileError(const std::string& path) {
  MessageUtil::printMessage("Could not create temp file %s.  Please check your TMP and TMPDIR environment variables.",
                            path.c_str());
}

// Copies `length` bytes of the stream to the writer in 20480-byte chunks;
// what the stream does not deliver is sent as zeros, so that the announced
// length stays true. Answers the CRC-32 of the bytes read and whether all
// were read.
bool copyFileBytes(std::FILE* file, std::int64_t length, DataWriter* writer, std::uint32_t* crc) {
  unsigned char chunk[kCopyChunk];
  std::uint32_t register_ = kCrc32Start;
  bool complete = true;
  for (std::int64_t remaining = length; remaining > 0;) {
    // A length of 50000 goes out as chunks of 20480, 20480 and 9040 bytes.
    const int want = remaining < kCopyChunk ? static_cast<int>(remaining) : kCopyChunk;
    // After the first short read the file is not touched again; the remaining chunks are pure zero
    // fill.
    std::size_t got = complete ? std::fread(chunk, 1, static_cast<std::size_t>(want), file) : 0;
    if (got < static_cast<std::size_t>(want)) {
      if (complete) MessageUtil::printMessage("ERROR: Could not read tmp file.");
      complete = false;
      std::memset(chunk + got, 0, static_cast<std::size_t>(want) - got);
    }
    // The register runs over what is sent, zero fill included, so the CRC matches the bytes on the
    // wire.
    register_ = updateCrc32(register_, chunk, static_cast<std::size_t>(want));
    writer->writeBytes(chunk, want);
    remaining -= want;
  }
  *crc = ~register_;
  return complete;
}

} // namespace

static_assert(kHadHeapDump < 7, "a had-data flag of the header tail");

bool heapDumpTaken() { return gHadData[kHadHeapDump].load(); }
void setHeapDumpTaken() { gHadData[kHadHeapDump].store(true); }

// The initialisers rely on the declaration order: the pool must exist before it hands out the
// root, and the view root starts as that same node, so sub-tree requests have a tree before the
// first command 13.
Heapdump::Heapdump(ProfilingSession* owner)
    : ProfilingSessionPart(owner), _allocationRoot(_pool.newNode()), _viewRoot(_allocationRoot) {}

Heapdump::~Heapdump() {
  // Closed before the removal, since some platforms refuse to delete an open file.
  closeTempFile();
  if (!_blockFilePath.empty()) platform::removeFile(_blockFilePath.c_str());
  releaseHotspots(_hotspots, _freeHotspots);
  deleteHotspotFreeList(_freeHotspots);
  // _viewRoot is not deleted itself, because it only aliases one of these roots.
  if (_treeViewRoot != nullptr) _treeViewRoot->deleteTree();
  if (_hotspotViewRoot != nullptr) _hotspotViewRoot->deleteTree();
  if (_allocationRoot != nullptr) _allocationRoot->deleteTree();
}

bool Heapdump::dumpHeap(const HeapDumpOptions&, JNIEnv*) { return true; }

CallStackTree* Heapdump::childOfRoot(MethodDesc* method) {
  return _allocationRoot->findOrAddChild(method, 0, &_pool);
}

CallStackTree* Heapdump::unrecordedChild() { return childOfRoot(unrecordedMethodOf(_session)); }

CallStackTree* Heapdump::getAllocationNode(JNIEnv* env, const CallStackTree* node, bool lock) {
  SessionLock hold(lock ? _session : nullptr, HEAP_LOCK, env);
  if (node == unrecordedNode()) return unrecordedChild();
  if (node == nullptr || node->method == nullptr) return childOfRoot(nullptr);
  // The buffer is a member, so two calls must not overlap; HEAP_LOCK sees to that.
  _path.clear();
  const CallStackTree* top = node;
  // Stops at the first node without a method, normally the root of the tree that the node belongs
  // to; that node then tells whether the tree is this one.
  for (; top != nullptr && top->method != nullptr; top = top->parent) _path.push_back(top);
  // A node of this tree is its own counterpart.
  if (top == _allocationRoot) return const_cast<CallStackTree*>(node);
  CallStackTree* target = _allocationRoot;
  // The path was gathered leaf first, so it is walked backwards. For root > a > b > c the buffer
  // holds c, b, a, and the children are found or added as a, b, c.
  for (auto it = _path.rbegin(); it != _path.rend(); ++it) {
    target = target->findOrAddChild((*it)->method, (*it)->line, &_pool);
  }
  return target;
}

void Heapdump::writeSnapshotSection(DataWriter* writer) {
  writer->writeByte(1);
  _allocationRoot->write(*writer, kMaskAllocationTreeSection, false);
}

// The order of the reads is fixed: for versions 24 to 52 an extra method id precedes the tree, and
// it must be mapped before the tree is read because the read resolves method ids at once. A first
// byte of 0 leaves the tree as it is.
void Heapdump::readSnapshotSection(DataReader* reader, std::int32_t version) {
  if (reader->readByte() == 0 || reader->isFailed()) return;
  if (version >= 24 && version <= 52) {
    // Nodes of that method are given the unrecorded method below.
    reader->mapId(reader->readId(), reinterpret_cast<void*>(kLegacyUnrecordedMarker), ID_METHOD);
  }
  if (reader->readByte() == 1 && !reader->isFailed()) {
    _allocationRoot->read(*reader, kMaskAllocationTreeRead, &_pool, version);
  }
  // Wider than the range above: a version 20 snapshot has no id to map here, yet its nodes are
  // walked too.
  if (version < 53) {
    CSTLegacyUnrecordedVisitor legacy(unrecordedMethodOf(_session));
    accept(_allocationRoot, legacy);
  }
}

// ---------------------------------------------------------------- dump file

void Heapdump::replaceDumpFile(const std::string& path) {
  // The new path must name a different file, as the old one is removed before the new one is
  // stored.
  if (!_dumpPath.empty() && !gAgentOptions.keepTempSnapshots) platform::removeFile(_dumpPath.c_str());
  _dumpPath = path;
}

bool Heapdump::hasUnsentDump() {
  std::lock_guard<std::mutex> hold(_dumpMutex);
  // The path alone does not tell: delivery by path leaves it set, and only the flag shows that the
  // dump went out.
  return !_sent.load() && !_dumpPath.empty();
}

void Heapdump::writeHeapDumpResult(bool byPath, bool failed, DataWriter* writer) {
  if (_session != nullptr && _session->_classSession != nullptr) {
    _session->_classSession->writeInstanceSizes(writer);
  } else {
    writer->writeBoolean(false);
  }
  std::lock_guard<std::mutex> hold(_dumpMutex);
  _sent.store(true);
  if (failed || _dumpPath.empty()) {
    writer->writeInt(0);
    return;
  }
  if (byPath) {
    // The whole path: a cut one would name another file.
    writer->writeInt(2);
    // The file and _dumpPath stay, since the receiver still has to open it; the next
    // replaceDumpFile removes it unless temp snapshots are kept.
    writer->writeString(_dumpPath.c_str());
    if (gAgentOptions.keepTempSnapshots) MessageUtil::printMessage("Keeping temp snapshot %s", _dumpPath.c_str());
    return;
  }
  std::FILE* file = std::fopen(_dumpPath.c_str(), "rb");
  const long long length = file != nullptr ? platform::fileLength(_dumpPath.c_str()) : -1;
  if (file == nullptr || length < 0) {
    // The answer stays readable: no file form.
    if (file != nullptr) std::fclose(file);
    printTempFileError(_dumpPath);
    writer->writeInt(0);
    return;
  }
  writer->writeInt(1);
  // The length goes out ahead of the bytes, so copyFileBytes has to send exactly this many.
  writer->writeLong(length);
  std::uint32_t crc = 0;
  const bool complete = copyFileBytes(file, length, writer, &crc);
  std::fclose(file);
  // An agent dump carries the CRC computed while it was written, so that a
  // file that changed or could not be read shows; an HPROF file the CRC of
  // what was read (spoiled when the read failed).
  if (_crcOfFile) {
    writer->writeInt(static_cast<std::int32_t>(_crc));
  } else {
    // The inverted value differs from the CRC of the sent bytes in every bit, so it cannot match
    // them.
    writer->writeInt(static_cast<std::int32_t>(complete ? crc : ~crc));
  }
  if (gAgentOptions.keepTempSnapshots) {
    MessageUtil::printMessage("Keeping temp snapshot %s", _dumpPath.c_str());
  } else {
    platform::removeFile(_dumpPath.c_str());
  }
  _dumpPath.clear();
}

// Leaves _sent alone, so the dump can still be delivered by a later request.
std::int64_t Heapdump::appendToSnapshot(DataWriter* writer) {
  std::lock_guard<std::mutex> hold(_dumpMutex);
  if (_sent.load() || _dumpPath.empty()) return 0;
  std::FILE* file = std::fopen(_dumpPath.c_str(), "rb");
  if (file == nullptr) return 0;
  unsigned char chunk[kCopyChunk];
  std::int64_t total = 0;
  for (;;) {
    std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    if (got > 0) writer->writeBytes(chunk, static_cast<int>(got));
    total += static_cast<std::int64_t>(got);
    // A short read means end of file or an error, and ferror tells which. A file of 40960 bytes
    // takes three reads: 20480, 20480 and 0.
    if (got < sizeof chunk) {
      if (std::ferror(file)) MessageUtil::printMessage("ERROR: Could not read tmp file.");
      break;
    }
  }
  std::fclose(file);
  return total;
}

void Heapdump::handleHeapDumpRequest(DataWriter* writer, DataReader* reader) {
  bool b[12];
  // b[11] asks for a dump, b[1] chooses HPROF and b[0] delivery by path; the others are dump
  // options.
  for (bool& x : b) x = reader->readByte() != 0;
  // A request cut short takes no dump and is answered like one that asked for none.
  if (reader->isFailed()) std::fill(std::begin(b), std::end(b), false);
  JNIEnv* env = writer->getEnv();
  bool failed = false;
  if (b[11]) {
    if (b[1]) {
      std::string hprof = gUpwardCalls.triggerHprofDump(env, b[3], b[2]);
      failed = hprof.empty();
      if (!failed) {
        std::lock_guard<std::mutex> hold(_dumpMutex);
        replaceDumpFile(hprof);
        _crcOfFile = false;
        _sent.store(false);
      }
    } else {
      // The flags do not map in sequence: b[8] fills o8, while b[9] fills o6.
      HeapDumpOptions o;
      o.o1 = b[3];
      o.o2 = b[4];
      o.o3 = b[5];
      o.o4 = b[6];
      o.o5 = b[7];
      o.o6 = b[9];
      o.primitiveData = b[10];
      o.o8 = b[8];
      failed = dumpHeap(o, env);
    }
    _pending.store(false);
  }
  // Runs after the scope above has released the dump mutex; it locks that mutex again, and
  // std::mutex is not recursive.
  writeHeapDumpResult(b[0], failed, writer);
  if (_session != nullptr && _session->_classSession != nullptr) {
    _session->_classSession->writeNewDescriptors(writer);
  } else {
    writer->writeByte(0);
    writer->writeByte(0);
  }
  writer->writeLong(currentTimeMicros());
  writer->writeInt(0);
  if (_session != nullptr && _session->_cpuSession != nullptr) {
    _session->_cpuSession->writeThreadInfos(writer, env);
  } else {
    // No threads, no bookmarks, no descriptors.
    writer->writeByte(0);
    writer->writeInt(0);
    writer->writeByte(0);
    writer->writeByte(0);
  }
}

// ---------------------------------------------------------------- block file

bool Heapdump::openTempFile() {
  if (_blockFilePath.empty()) {
    _blockFilePath = createTempFile("mvhs", getTempDir(), true);
    if (_blockFilePath.empty()) {
      MessageUtil::printMessage("Could not get temp file name. Please check your TMP and TMPDIR environment variables.");
      return false;
    }
  }
  // Mode w+b empties an existing file, so the name is created once and reused for later dumps. A
  // stream still open must be closed first, or its handle is lost.
  _blockFile = std::fopen(_blockFilePath.c_str(), "w+b");
  if (_blockFile == nullptr) {
    printTempFileError(_blockFilePath);
    return false;
  }
  return true;
}

void Heapdump::closeTempFile() {
  if (_blockFile == nullptr) return;
  std::fclose(_blockFile);
  _blockFile = nullptr;
}

// The offset is the end of the file before the zeros are added. For n = 600 the writes are 256,
// 256 and 88 bytes.
std::int64_t Heapdump::appendTempBlock(std::int32_t n) {
  if (_blockFile == nullptr || std::fseek(_blockFile, 0, SEEK_END) != 0) return -1;
  const long long at = platform::streamPosition(_blockFile);
  if (at < 0) return -1;
  static const unsigned char kZeros[256] = {};
  for (std::int32_t left = n; left > 0;) {
    const std::int32_t step = left < 256 ? left : 256;
    if (std::fwrite(kZeros, 1, static_cast<std::size_t>(step), _blockFile) != static_cast<std::size_t>(step)) {
      return -1;
    }
    left -= step;
  }
  return at;
}

bool Heapdump::writeTempBlock(std::int64_t offset, const void* bytes, std::int32_t n) {
  // The seek also satisfies the C rule that a stream open for update is repositioned between
  // reading and writing.
  if (_blockFile == nullptr || !platform::seekStream(_blockFile, offset)) return false;
  return std::fwrite(bytes, 1, static_cast<std::size_t>(n), _blockFile) == static_cast<std::size_t>(n);
}

bool Heapdump::readTempBlock(void* buffer, std::int32_t n, std::int64_t offset) {
  // An empty block succeeds even when no file is open.
  if (n == 0) return true;
  if (_blockFile == nullptr || !platform::seekStream(_blockFile, offset)) return false;
  return std::fread(buffer, 1, static_cast<std::size_t>(n), _blockFile) == static_cast<std::size_t>(n);
}

} // namespace mervolant

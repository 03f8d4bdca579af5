/*
 * Keeps the recorded data of one thread and moves it to and from a binary stream, both as a full
 * record and as the bare trees of an ended thread. The read functions consume fields in the order
 * the write functions emit them, with version tests for fields that older streams lack, so a
 * change to one side needs the same change on the other. Both trees take their nodes from the
 * record's own pool, while descriptions and dump frames are separate heap objects that the record
 * frees.
 */
#include "cpu/ThreadData.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cpu/CallStackTree.h"
#include "cpu/RawId.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/FileDataReader.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

namespace {

// Passed as the version when the trees of an ended thread are read back, which writeDeadThreadData
// wrote; it has to name the layout that the tree writer produces now.
constexpr int kCurrentVersion = 57;

// Uses malloc because replaceText and the destructor release the fields with free. A failed
// allocation gives null, just as a null text does.
char* copyText(const char* text) {
  if (text == nullptr) {
    return nullptr;
  }
  std::size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) {
    std::memcpy(copy, text, n);
  }
  return copy;
}

// Takes ownership of text, which must come from malloc or be null. In setName the copy is made
// before the old field is freed, so even the record's own name may be passed.
void replaceText(char*& field, char* text) {
  std::free(field);
  field = text;
}

// A method id of the reader's width, mapped through its id map; null when the
// reader keeps no map or does not know the id.
MethodDesc* readMappedMethod(DataReader& reader) { return static_cast<MethodDesc*>(reader.readMappedId(ID_METHOD)); }

// A missing tree is a single 0 byte; the readers test that byte before they read a tree.
void writeOptionalTree(DataWriter& writer, const CallStackTree* tree, std::int32_t mask) {
  if (tree != nullptr) {
    tree->write(writer, mask, false);
  } else {
    writer.writeByte(0);
  }
}

} // namespace

ThreadInfo::ThreadInfo(ThreadData* ownerRecord, const char* threadName, const char* groupName,
                       const char* parentGroupName, std::int64_t start)
    : owner(ownerRecord),
      name(copyText(threadName)),
      group(copyText(groupName)),
      parentGroup(copyText(parentGroupName)),
      startTime(start) {}

ThreadInfo::~ThreadInfo() {
  std::free(name);
  std::free(group);
  std::free(parentGroup);
}

void ThreadInfo::setName(const char* text) { replaceText(name, copyText(text)); }

// Follows the parent links, so a null node gives an empty path.
std::vector<FrameRecord> callPathOf(const CallStackTree* node) {
  std::vector<FrameRecord> path;
  for (const CallStackTree* n = node; n != nullptr; n = n->parent) path.push_back({n->method, n->line});
  return path;
}

void ThreadInfo::setCreationStack(ThreadData* creatorRecord, const CallStackTree* node) {
  creator = creatorRecord;
  std::vector<FrameRecord> path = callPathOf(node);
  creationStack.insert(creationStack.end(), path.begin(), path.end());
}

void ThreadInfo::write(DataWriter& writer, bool clearHistory, std::int64_t sessionStartTime) {
  writeRawId(writer, rawId(owner));
  writer.writeString(name);
  writer.writeString(group);
  writer.writeString(parentGroup);
  writer.writeLong(threadId);
  writer.writeLong(std::max(startTime, sessionStartTime));
  // The -1 of a living thread is kept apart from the clamp: max(-1, 500) would otherwise show it
  // as ended at 500.
  writer.writeLong(endTime == -1 ? -1 : std::max(endTime, sessionStartTime));
  writer.writeLong(owner != nullptr ? owner->_cpuTime.get() : -1);
  std::size_t n = std::min(historyStates.size(), historyTimes.size());
  writer.writeInt(static_cast<std::int32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    writer.writeByte(historyStates[i]);
    // Undoes the division in read. The stored unit is coarse: 1234567 is kept as 123 and written
    // as 1230000.
    writer.writeLong(static_cast<std::int64_t>(historyTimes[i]) * 10000);
  }
  if (clearHistory) {
    historyStates.clear();
    historyTimes.clear();
  }
  writeRawId(writer, rawId(creator));
  writer.writeInt(static_cast<std::int32_t>(creationStack.size()));
  for (const FrameRecord& f : creationStack) {
    writeRawId(writer, rawId(f.method));
    writer.writeShort(f.line);
  }
}

void ThreadInfo::read(DataReader& reader, int version) {
  std::uint64_t id = reader.readId();
  // Registers the owner under the stream's id, so that later references to this thread, such as
  // another thread's creator, can be resolved.
  reader.mapId(id, owner, ID_THREAD);
  replaceText(name, reader.readString());
  replaceText(group, reader.readString());
  auto readHistory = [&]() {
    std::int32_t n = reader.readInt();
    historyStates.clear();
    historyTimes.clear();
    // The failure test ends the loop when the stream breaks off, however large the count was.
    for (std::int32_t i = 0; i < n && !reader.isFailed(); ++i) {
      historyStates.push_back(static_cast<std::uint8_t>(reader.readByte()));
      historyTimes.push_back(static_cast<std::uint32_t>(reader.readLong() / 10000));
    }
  };
  // This branch must come before the other version tests, since numbers this large would pass them
  // as well. Its record has no parent group, thread id, CPU time or creation stack, and the
  // history follows the two times directly.
  if (version >= 10001) {
    startTime = reader.readLong();
    endTime = reader.readLong();
    readHistory();
    replaceText(parentGroup, copyText(""));
    threadId = 0;
    if (owner != nullptr) {
      owner->_cpuTime = 0;
    }
    return;
  }
  replaceText(parentGroup, reader.readString());
  threadId = version >= 36 ? reader.readLong() : 0;
  startTime = reader.readLong();
  endTime = reader.readLong();
  std::int64_t cpuTime = reader.readLong();
  if (owner != nullptr) {
    owner->_cpuTime = cpuTime;
  }
  readHistory();
  if (version < 11) {
    return;
  }
  // The creating thread may be one the stream leaves out (an excluded one).
  reader.readIdRef(&creator, ID_THREAD, false);
  std::int32_t m = reader.readInt();
  creationStack.clear();
  for (std::int32_t i = 0; i < m && !reader.isFailed(); ++i) {
    MethodDesc* method = readMappedMethod(reader);
    auto frameLine = static_cast<std::uint16_t>(reader.readShort());
    creationStack.push_back({method, frameLine});
  }
}

ThreadData::ThreadData() {
  _cpuRoot = _pool.newNode();
  _probeEventRoot = _pool.newNode();
}

ThreadData::~ThreadData() {
  // The trees go first: the pool is a member and is destroyed after this body has run.
  if (_cpuRoot != nullptr) {
    _cpuRoot->deleteTree();
  }
  delete _threadInfo;
  if (_probeEventRoot != nullptr) {
    _probeEventRoot->deleteTree();
  }
  freeThreadDumps();
  // The pool's destructor frees the nodes it still holds.
}

void ThreadData::freeThreadDumps() {
  // An entry has no destructor for its frames, so clearing the list alone would leak them.
  for (ThreadDumpEntry& e : _threadDumps) {
    delete e.frames;
  }
  _threadDumps.clear();
  _threadDumps.shrink_to_fit();
}

void ThreadData::writeThreadData(DataWriter& writer, const CallStackTree* cpuTree, std::int64_t sessionStartTime) {
  writeRawId(writer, rawId(this));
  if (_threadInfo != nullptr) {
    _threadInfo->write(writer, false, sessionStartTime);
  } else {
    // A record without description is written with an empty one.
    ThreadInfo empty(this, nullptr, nullptr, nullptr, 0);
    empty.write(writer, false, sessionStartTime);
  }
  writeOptionalTree(writer, cpuTree, kMaskThreadCpuTree);
  writeOptionalTree(writer, _probeEventRoot, kMaskProbeEventTree);
  writer.writeBoolean(_resetPending.load(std::memory_order_relaxed));
  writer.writeBoolean(_excluded.load(std::memory_order_relaxed));
  writer.writeLong(_cpuTime);
  _timing.write(writer);
  writeThreadDumps(writer, false);
}

void ThreadData::writeThreadDumps(DataWriter& writer, bool freeDumps) {
  // A 1 byte announces each dump and each frame, and a 0 closes each list. One dump with two
  // frames is 1, time, state, 1, id, line, 1, id, line, 0, and then the 0 that ends the dumps.
  for (const ThreadDumpEntry& e : _threadDumps) {
    writer.writeByte(1);
    writer.writeLong(e.time);
    writer.writeInt(e.state);
    if (e.frames != nullptr) {
      for (const FrameRecord& f : *e.frames) {
        writer.writeByte(1);
        writeRawId(writer, rawId(f.method));
        writer.writeShort(f.line);
      }
    }
    writer.writeByte(0);
  }
  writer.writeByte(0);
  if (freeDumps) {
    freeThreadDumps();
  }
}

void ThreadData::read(DataReader& reader, int version) {
  // From version 4 on the id stands twice in the stream, here and again at the start of the
  // description.
  if (version >= 4) {
    std::uint64_t id = reader.readId();
    reader.mapId(id, this, ID_THREAD);
  }
  delete _threadInfo;
  _threadInfo = new ThreadInfo(this, nullptr, nullptr, nullptr, 0);
  _threadInfo->read(reader, version);
  if (reader.readByte() != 0) {
    // The mask follows the stream's version: 18 gives 255, 19 gives 254 and 10001 gives 182.
    std::int32_t mask = version >= 10001 ? 182 : version < 19 ? 255 : 254;
    _cpuRoot->read(reader, mask, &_pool, version);
  }
  if (version >= 10001) {
    _excluded = reader.readBoolean();
    _resetPending = false;
    _cpuTime = 0;
    return;
  }
  if (version >= 29 && reader.readByte() != 0) {
    // The root is null once the tree was moved to the dead-threads file.
    if (_probeEventRoot == nullptr) {
      _probeEventRoot = _pool.newNode();
    }
    _probeEventRoot->read(reader, 242, &_pool, version);
  }
  _resetPending = reader.readBoolean();
  _excluded = reader.readBoolean();
  _cpuTime = reader.readLong();
  _timing.read(reader, version);
  if (version < 22) {
    return;
  }
  freeThreadDumps();
  while (reader.readByte() != 0) {
    ThreadDumpEntry e;
    e.time = reader.readLong();
    // Streams before version 43 carry no state for a dump, so the thread counts as runnable.
    e.state = version >= 43 ? reader.readInt() : THREAD_RUNNABLE;
    e.frames = new std::vector<FrameRecord>();
    while (reader.readByte() != 0) {
      MethodDesc* method = readMappedMethod(reader);
      auto frameLine = static_cast<std::uint16_t>(reader.readShort());
      // The line was already read, so dropping an unknown method leaves the stream at the right
      // position.
      if (method != nullptr) {
        e.frames->push_back({method, frameLine});
      }
    }
    _threadDumps.push_back(e);
  }
}

void ThreadData::writeNameAndStatistics(DataWriter& writer) const {
  writer.writeByte(1);
  if (_threadInfo == nullptr) {
    writer.writeString("main [main]");
  } else {
    // Sized to the texts: thread names come from the application.
    std::string display = _threadInfo->name != nullptr ? _threadInfo->name : "";
    display += " [";
    display += _threadInfo->group != nullptr ? _threadInfo->group : "";
    display += "]";
    // The length is capped at the largest int, so the cast cannot turn it negative.
    writer.writeString(display.c_str(), static_cast<int>(std::min<std::size_t>(display.size(), 0x7FFFFFFF)));
  }
  _timing.write(writer);
}

// Order and masks must match readDeadThreadTrees, which reads these bytes back.
void writeDeadThreadData(const ThreadData* data, DataWriter& writer) {
  writeOptionalTree(writer, data->_cpuRoot, kMaskThreadCpuTree);
  writeOptionalTree(writer, data->_probeEventRoot, kMaskProbeEventTree);
}

// Nodes of the old tree may be handed out again by the pool, so no pointer into it may be used
// afterwards.
void renewCpuRoot(ThreadData* data) {
  if (data->_cpuRoot != nullptr) {
    data->_cpuRoot->recycle(&data->_pool);
  }
  data->_cpuRoot = data->_pool.newNode();
}

void readDeadThreadData(ThreadData* data, FileDataReader& reader) {
  // Done before the seek, so a failure leaves an empty tree and not an outdated one. The
  // probe-event root is untouched in that case.
  renewCpuRoot(data);
  if (!reader.seekTo(data->_deadFileOffset)) {
    MessageUtil::printMessage("ERROR: could not seek dead threads temp file");
    return;
  }
  readDeadThreadTrees(data, reader);
}

void readDeadThreadTrees(ThreadData* data, DataReader& reader) {
  if (reader.readByte() != 0) {
    data->_cpuRoot->read(reader, kMaskThreadCpuTree, &data->_pool, kCurrentVersion);
  }
  // A 0 byte leaves the present probe-event root as it is; otherwise the old tree is recycled
  // before its replacement is filled.
  if (reader.readByte() != 0) {
    if (data->_probeEventRoot != nullptr) {
      data->_probeEventRoot->recycle(&data->_pool);
    }
    data->_probeEventRoot = data->_pool.newNode();
    data->_probeEventRoot->read(reader, kMaskProbeEventTree, &data->_pool, kCurrentVersion);
  }
}

} // namespace mervolant

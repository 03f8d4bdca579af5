/*
 * Keeps the allocation records of a profiling session: for each set, a count, a byte sum and a
 * call tree per array type and per class. The records go out either as differences to what was
 * last sent or in full into a snapshot, from which they can be read back. Live objects read from a
 * snapshot are kept in a temp file and replayed through their tree nodes to rebuild trees or count
 * selected allocations. The trees share one node pool, and the requests that write records do so
 * under the class and heap locks.
 */
#include "heap/HeapProfilingSession.h"

#include <memory>

#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/LockMask.h"
#include "core/Selections.h"
#include "core/SessionLock.h"
#include "core/StartupState.h"
#include "cpu/CSTVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/RawId.h"
#include "core/AgentOptions.h"
#include "heap/AllocationRecord.h"
#include "heap/AllocationTag.h"
#include "platform/Files.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/Clock.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/MessageUtil.h"
#include "runtime/TempFiles.h"

namespace mervolant {

namespace {

constexpr LockMask kClassesAndHeap = CLASS_LOCK | HEAP_LOCK;

// Record trees on the wire and in snapshots.
constexpr std::int32_t kMaskRecordTree = 46;
constexpr std::int32_t kMaskRecordTreeRead = 174;

const std::vector<ClassData*>& classListOf(ProfilingSession* session) {
  // An empty list stands in when there is no session or class part, so the loops over classes need
  // no null test.
  static const std::vector<ClassData*> none;
  return session != nullptr && session->_classSession != nullptr ? session->_classSession->classes() : none;
}

} // namespace

HeapProfilingSession::HeapProfilingSession(ProfilingSession* owner) : ProfilingSessionPart(owner) {
  for (int set = 0; set < kAllocationSets; ++set) {
    for (int code = ARRAY_TYPE_OBJECT; code <= ARRAY_TYPE_LAST_PRIMITIVE; ++code) {
      // The array type records of every set are made up front and are only ever replaced, not
      // removed, so code that indexes them by type code needs no null test. Class records are made
      // on first use instead.
      _allocationSets[set][code] = new AllocationRecord(nullptr, static_cast<std::uint16_t>(code), _pool.newNode());
    }
  }
  _liveTree = _pool.newNode();
  _garbageCollectedTree = _pool.newNode();
}

HeapProfilingSession::~HeapProfilingSession() {
  if (_recordFile != nullptr) {
    // Closed before it is removed, since some platforms refuse to delete an open file.
    std::fclose(_recordFile);
    platform::removeFile(_recordFilePath.c_str());
  }
  releaseHotspots(_hotspots, _freeHotspots);
  deleteHotspotFreeList(_freeHotspots);
  for (auto& set : _allocationSets) {
    for (AllocationRecord*& record : set) {
      delete record;
      record = nullptr;
    }
  }
  // _transmittedTree is not in this list because it only points into one of these trees.
  for (CallStackTree* tree : {_liveTree, _garbageCollectedTree, _combinedTree, _selectedClassesTree, _resultTree,
                              _viewTree, _baseTree, _expansionTree}) {
    if (tree != nullptr) tree->deleteTree();
  }
}

// ---------------------------------------------------------------- slots

void HeapProfilingSession::resetViewTrees() { recycleTree(_combinedTree); }

void HeapProfilingSession::resetGarbageCollectedTrees() {}

void HeapProfilingSession::countAllObjects(JNIEnv*) {}

void HeapProfilingSession::settleFrees(JNIEnv*) {}

// Null tells the tree request that there is no file, and it then builds its view without writing
// one.
std::FILE* HeapProfilingSession::openAllocTempFile(std::int32_t) { return nullptr; }

std::FILE* HeapProfilingSession::rewindAllocTempFile(std::int32_t) { return nullptr; }

template <class Each>
void HeapProfilingSession::forEachRecordFileRecord(const ClassSelection& selection, Each each) {
  // Each pass starts at the beginning, so the file can be replayed as often as needed. The records
  // hold plain pointers to nodes and classes, which makes them valid only in this process and only
  // while those objects live.
  if (!platform::seekStream(_recordFile, 0)) {
    MessageUtil::printMessage("Could not seek tmp file");
    return;
  }
  std::unique_ptr<LiveObjectRecord[]> block(new LiveObjectRecord[kLiveObjectRecordsPerBlock]);
  for (;;) {
    const std::size_t n = std::fread(block.get(), sizeof(LiveObjectRecord), kLiveObjectRecordsPerBlock, _recordFile);
    // The last block is short: its records count too.
    for (std::size_t i = 0; i < n; ++i) {
      const LiveObjectRecord& r = block[i];
      if (r.node != nullptr && selection.matches(r.classData, r.typeCode)) each(r);
    }
    if (n < static_cast<std::size_t>(kLiveObjectRecordsPerBlock)) return;
  }
}

void HeapProfilingSession::collectLiveObjects(std::int32_t, const ClassSelection& selection) {
  if (_recordCount == 0 || _recordFile == nullptr) return;
  forEachRecordFileRecord(selection, [this](const LiveObjectRecord& r) {
    // Sizes are stored in units of 4 bytes. Widening comes before the multiplication: 1342177280
    // units are 5368709120 bytes, which no longer fit into 32 bits.
    const std::int64_t bytes = static_cast<std::int64_t>(r.sizeUnits) * 4;
    addPathToTree(_liveTree, r.node, bytes, true);
  });
}

void HeapProfilingSession::scanLiveObjectRecords(std::int32_t, ClassCountTable& counters, const IntHashSet& selected,
                                                 const IntHashSet* excluded, const ClassSelection& selection,
                                                 bool inclusive) {
  if (_recordFile == nullptr) return;
  forEachRecordFileRecord(selection, [&](const LiveObjectRecord& r) {
    countSelectedAllocation(r.node, r.classData, r.typeCode, static_cast<std::int64_t>(r.sizeUnits) * 4, _liveTree,
                            counters, selected, excluded, inclusive);
  });
}

void HeapProfilingSession::writeLiveObjectRecords(DataWriter* writer) { writer->writeByte(0); }

// ---------------------------------------------------------------- paths

const std::vector<CallStackTree*>& HeapProfilingSession::collectRootPath(CallStackTree* node) {
  // The buffer is shared, so the returned path is valid only until the next call. It runs from the
  // node up to the outermost frame; callers walk it backwards to descend from the root.
  _pathBuffer.clear();
  // The root has no method and is left out. For a null node or the unrecorded node the path is
  // empty.
  for (CallStackTree* n = node; n != nullptr && n != unrecordedNode() && n->method != nullptr; n = n->parent) {
    _pathBuffer.push_back(n);
  }
  return _pathBuffer;
}

// Adds the bytes and one object to every node on the path, which is how each node comes to hold
// the sum of its subtree: 24 bytes along A, B, C give A, B and C 24 bytes and one object each. The
// root itself is not changed. Removing takes the same amounts off again but leaves the nodes in
// place.
void HeapProfilingSession::addPathToTree(CallStackTree* root, CallStackTree* node, std::int64_t bytes, bool add) {
  const std::vector<CallStackTree*>& path = collectRootPath(node);
  CallStackTree* target = root;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    target = target->findOrAddChild((*it)->method, (*it)->line, &_pool);
    if (add) {
      target->time.add(bytes);
      target->count.add(1);
    } else {
      target->time.add(-bytes);
      // Adding the largest 32-bit value subtracts one by wrapping around, so a count of 5 becomes
      // 4.
      target->count.add(static_cast<std::uint32_t>(-1));
    }
  }
}

// Follows the allocation's path down the view tree and tests the nodes met there. Without
// inclusive only the node at the end of the path has to be selected; with it, any node on the path
// will do. An excluded node anywhere along the way rules the allocation out, even below a selected
// one.
bool HeapProfilingSession::isAllocationSelected(CallStackTree* node, CallStackTree* viewRoot, const IntHashSet& selected,
                                                const IntHashSet* excluded, bool inclusive) {
  const std::vector<CallStackTree*>& path = collectRootPath(node);
  CallStackTree* v = viewRoot;
  bool remembered = false;
  bool whole = true;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    CallStackTree* child = v->findChild((*it)->method, (*it)->line);
    if (child == nullptr) {
      whole = false;
      break;
    }
    v = child;
    const auto key = static_cast<std::int64_t>(rawId(v));
    if (excluded != nullptr && excluded->contains(key)) return false;
    if (inclusive && selected.contains(key)) {
      // With an exclusion set the hit is only remembered, because a deeper node may still be
      // excluded.
      if (excluded == nullptr) return true;
      remembered = true;
    }
  }
  // The view tree ends before the path does, so the last node reached is not the allocation's own.
  // Only an inclusive hit further up still counts.
  if (!whole) return remembered;
  // For an empty path this is the key of the view root itself.
  const auto key = static_cast<std::int64_t>(rawId(v));
  if (excluded != nullptr && excluded->contains(key)) return false;
  return remembered || selected.contains(key);
}

void HeapProfilingSession::countSelectedAllocation(CallStackTree* node, ClassData* record, int typeCode,
                                                   std::int64_t bytes, CallStackTree* viewRoot,
                                                   ClassCountTable& counters, const IntHashSet& selected,
                                                   const IntHashSet* excluded, bool inclusive) {
  if (!isAllocationSelected(node, viewRoot, selected, excluded, inclusive)) return;
  // Primitive arrays are counted under the built-in class of their type code. Without this, an
  // array record that has no class of its own would be dropped by the null test.
  ClassData* key = isPrimitiveArrayCode(typeCode) ? builtInClassData(typeCode) : record;
  if (key == nullptr) return;
  const std::int64_t k = ClassCountTable::keyOf(key);
  ClassCount* c = counters.get(k);
  if (c == nullptr) {
    c = new ClassCount();
    counters.put(k, c);
  }
  ++c->count;
  c->bytes += bytes;
}

void HeapProfilingSession::recycleTree(CallStackTree*& tree) {
  if (tree != nullptr) tree->recycle(&_pool);
  // The parameter is a reference to the caller's field, so no pointer to recycled nodes stays
  // behind.
  tree = nullptr;
}

// ---------------------------------------------------------------- records

AllocationRecord* HeapProfilingSession::classRecord(const ClassData* record, int set) {
  return record != nullptr ? static_cast<AllocationRecord*>(record->_allocTrees[set]) : nullptr;
}

// Creates a missing record, unlike classRecord, which answers null and suits callers that only
// read.
AllocationRecord* HeapProfilingSession::getClassRecord(ClassData* record, int set) {
  AllocationRecord* r = classRecord(record, set);
  if (r == nullptr) {
    r = new AllocationRecord(record, record->_arrayTypeCode, _pool.newNode());
    record->_allocTrees[set] = r;
  }
  return r;
}

// Primitive arrays share one record per type code and set. Others get a record on their class, and
// a null class that has no type code gives null.
AllocationRecord* HeapProfilingSession::recordOf(ClassData* record, int set) {
  const int code = record != nullptr ? static_cast<int>(record->_arrayTypeCode) : static_cast<int>(ARRAY_TYPE_NONE);
  if (isPrimitiveArrayCode(code)) return _allocationSets[set][code];
  return record != nullptr ? getClassRecord(record, set) : nullptr;
}

void HeapProfilingSession::clearRecordTree(AllocationRecord* record) {
  // The sent values are left alone on purpose of the next difference: a record sent with 7 objects
  // and then cleared has 0 against 7, so it is sent once more and the client learns of the drop.
  record->count = 0;
  record->bytes = 0;
  CSTClearVisitor clear(true);
  accept(record->tree, clear);
}

void HeapProfilingSession::clearSetTrees(int set) {
  for (int code = ARRAY_TYPE_OBJECT; code <= ARRAY_TYPE_LAST_PRIMITIVE; ++code) {
    clearRecordTree(_allocationSets[set][code]);
  }
  for (ClassData* c : classListOf(_session)) {
    if (AllocationRecord* r = classRecord(c, set)) clearRecordTree(r);
  }
}

void HeapProfilingSession::resetSetTransferState(int set) {
  auto reset = [](AllocationRecord* r) {
    // With the sent values at 0, the next differential answer contains every record that is not at
    // zero itself.
    r->sentCount = 0;
    r->sentBytes = 0;
  };
  for (int code = ARRAY_TYPE_OBJECT; code <= ARRAY_TYPE_LAST_PRIMITIVE; ++code) reset(_allocationSets[set][code]);
  for (ClassData* c : classListOf(_session)) {
    if (AllocationRecord* r = classRecord(c, set)) reset(r);
  }
}

void HeapProfilingSession::resetTransferState(JNIEnv* env) {
  SessionLock hold(_session, kClassesAndHeap, env);
  for (int set = 0; set < kAllocationSets; ++set) resetSetTransferState(set);
}

void resetHeapTransferState(ProfilingSession* session, JNIEnv* env) {
  if (session != nullptr && session->_heapSession != nullptr) session->_heapSession->resetTransferState(env);
}

void HeapProfilingSession::writeRecord(AllocationRecord& record, DataWriter& writer, bool differential,
                                       bool withTree) {
  // Differences decide only which records are sent; the numbers written are full totals. Noting
  // them here makes the next answer skip the record until something changes.
  if (differential) {
    record.sentCount = record.count;
    record.sentBytes = record.bytes;
  }
  writer.writeShort(record.typeCode);
  writeRawId(writer, rawId(record.classData));
  writer.writeLong(record.count);
  writer.writeLong(record.bytes);
  if (withTree) {
    if (record.tree == nullptr) {
      writer.writeByte(0);
    } else {
      record.tree->write(writer, kMaskRecordTree, false);
    }
  }
}

void HeapProfilingSession::readRecord(AllocationRecord& record, DataReader& reader, std::int32_t version,
                                      CallStackTreePool* pool) {
  record.typeCode = static_cast<std::uint16_t>(reader.readShort());
  record.classData = static_cast<ClassData*>(reader.readMappedId(ID_CLASS));
  // Counts were 32 bits wide up to version 11. Going through the unsigned type keeps 3000000000
  // objects from becoming a negative number.
  record.count = version <= 11 ? static_cast<std::int64_t>(static_cast<std::uint32_t>(reader.readInt()))
                               : reader.readLong();
  record.bytes = reader.readLong();
  // The record may bring a tree along, which is deleted before a new one from the pool takes its
  // place.
  if (record.tree != nullptr) record.tree->deleteTree();
  record.tree = pool->newNode();
  // The version is tested first, because older data has no byte here that says whether a tree
  // follows; reading one would shift everything after it.
  if (version >= 3 && reader.readByte() != 0 && !reader.isFailed()) {
    record.tree->read(reader, kMaskRecordTreeRead, pool, version);
  }
  if (reader.isFailed()) {
    record.count = 0;
    record.bytes = 0;
  }
}

void HeapProfilingSession::writeSet(DataWriter& writer, int set, bool differential, bool withTrees) {
  auto maybeWrite = [&](AllocationRecord* r) {
    // A differential answer must also send records that fell to zero, so it compares with the sent
    // values. A full one only takes records with at least one object.
    const bool send = differential ? (r->count != r->sentCount || r->bytes != r->sentBytes) : r->count >= 1;
    if (!send) return;
    writer.writeByte(1);
    writeRecord(*r, writer, differential, withTrees);
  };
  for (int code = ARRAY_TYPE_OBJECT; code <= ARRAY_TYPE_LAST_PRIMITIVE; ++code) maybeWrite(_allocationSets[set][code]);
  for (ClassData* c : classListOf(_session)) {
    if (AllocationRecord* r = classRecord(c, set)) maybeWrite(r);
  }
  // Each record is preceded by a 1, and this 0 ends the set, so no count has to be known in
  // advance.
  writer.writeByte(0);
}

// Each record read takes the place of the one already stored for its type code or class. When the
// data ends early, the half-read record is thrown away and those before it stay.
void HeapProfilingSession::readSet(DataReader& reader, std::int32_t version, int set) {
  for (;;) {
    const int present = reader.readByte();
    if (present == 0 || reader.isFailed()) return;
    auto* record = new AllocationRecord(nullptr, ARRAY_TYPE_NONE, nullptr);
    readRecord(*record, reader, version, &_pool);
    if (reader.isFailed()) {
      delete record;
      return;
    }
    if (isPrimitiveArrayCode(record->typeCode)) {
      delete _allocationSets[set][record->typeCode];
      _allocationSets[set][record->typeCode] = record;
    } else if (record->typeCode < ARRAY_TYPE_FIRST_PRIMITIVE && record->classData != nullptr) {
      delete record->classData->_allocTrees[set];
      record->classData->_allocTrees[set] = record;
    } else {
      // A record with neither a primitive array code nor a class it can be attached to has no
      // owner and is dropped.
      delete record;
    }
  }
}

ClassData* HeapProfilingSession::findClassById(std::uint64_t id) const { return findRegisteredClass(_session, id); }

ClassData* findRegisteredClass(ProfilingSession* session, std::uint64_t id) {
  // Id 0 stands for no class and must not match one.
  if (id == 0) return nullptr;
  for (ClassData* c : classListOf(session)) {
    if (rawId(c) == id) return c;
  }
  return nullptr;
}

// Goes through the class list once for all ids, instead of once per id as repeated calls of
// findRegisteredClass would. Ids without a registered class keep the value they had.
void resolveRegisteredClasses(ProfilingSession* session, RegisteredClassMap& ids) {
  if (ids.count() == 0) return;
  for (ClassData* c : classListOf(session)) {
    const std::uint32_t b = ids.find(rawId(c));
    if (b != ids.size()) ids.value(b) = c;
  }
}

void HeapProfilingSession::writeUnsentDescriptors(DataWriter* writer) {
  if (_session == nullptr || _session->_classSession == nullptr) {
    // Two zeros stand for an empty method list and an empty class list, so the client can read on
    // in step.
    writer->writeByte(0);
    writer->writeByte(0);
    return;
  }
  _session->_classSession->writeMethods(writer, true, false);
  _session->_classSession->writeClasses(writer, true);
}

// ---------------------------------------------------------------- commands 3 and 4

void HeapProfilingSession::handleRecordedObjectsRequest(DataWriter* writer, DataReader* reader) {
  const bool clearCollected = reader->readByte() != 0;
  JNIEnv* env = writer->getEnv();
  // Called before the locks are taken, as in the snapshot section.
  settleFrees(env);
  writeThroughMemory(writer, env, [&](DataWriter& out) {
    SessionLock hold(_session, kClassesAndHeap, env);
    // Clearing and writing happen under one hold of the locks, so this very answer already reports
    // the cleared records as zero and nothing can be added in between.
    if (clearCollected) clearSetTrees(SET_GARBAGE_COLLECTED);
    writeSet(out, SET_RECORDED_LIVE, true, false);
    writeSet(out, SET_GARBAGE_COLLECTED, true, false);
  });
  if (_session != nullptr && _session->_classSession != nullptr) {
    _session->_classSession->writeClasses(writer, true);
  } else {
    writer->writeByte(0);
  }
}

void HeapProfilingSession::handleAllObjectsRequest(DataWriter* writer) {
  const std::int64_t start = currentTimeMicros();
  JNIEnv* env = writer->getEnv();
  // Runs without the locks held, and inside the measured time that is sent after the set.
  countAllObjects(env);
  writeThroughMemory(writer, env, [&](DataWriter& out) {
    SessionLock hold(_session, kClassesAndHeap, env);
    writeSet(out, SET_ALL_OBJECTS, true, false);
  });
  writer->writeInt(static_cast<std::int32_t>((currentTimeMicros() - start) / 1000));
  if (_session != nullptr && _session->_classSession != nullptr) {
    _session->_classSession->writeClasses(writer, true);
  } else {
    writer->writeByte(0);
  }
}

// ---------------------------------------------------------------- snapshots

void HeapProfilingSession::writeSnapshotSection(DataWriter* writer) {
  JNIEnv* env = writer->getEnv();
  settleFrees(env);
  resetViewTrees();
  _session->lock(kClassesAndHeap, env);
  writeSet(*writer, SET_RECORDED_LIVE, false, true);
  writeSet(*writer, SET_GARBAGE_COLLECTED, false, true);
  if (jvmti() != nullptr && !gAgentOptions.disableSnapshotAllObjects) {
    // The locks are given up for the count, just as handleAllObjectsRequest counts before locking.
    // Records may change in this gap, so nothing read before it may be relied on after it.
    _session->unlock(kClassesAndHeap, env);
    countAllObjects(env);
    _session->lock(kClassesAndHeap, env);
  }
  writeSet(*writer, SET_ALL_OBJECTS, false, true);
  writeLiveObjectRecords(writer);
  _garbageCollectedTree->write(*writer, kMaskRecordTree, false);
  _liveTree->write(*writer, kMaskRecordTree, false);
  _session->unlock(kClassesAndHeap, env);
}

void HeapProfilingSession::writeEmptySnapshotSection(DataWriter& writer) {
  // One 0 per set and one for the live object records, followed by two empty trees, give the
  // reader the shape it expects.
  for (int set = 0; set < kAllocationSets; ++set) writer.writeByte(0);
  writer.writeByte(0);
  CallStackTree empty;
  empty.write(writer, kMaskRecordTree, false);
  empty.write(writer, kMaskRecordTree, false);
}

void HeapProfilingSession::readSnapshotSection(DataReader* reader, std::int32_t version) {
  for (int set = 0; set < kAllocationSets; ++set) readSet(*reader, version, set);
  // Older snapshots have no live object records here, not even the byte that says so.
  if (version >= 9) copyRecordsToTempFile(reader, version);
  if (reader->readByte() != 0 && !reader->isFailed()) {
    _garbageCollectedTree->read(*reader, kMaskRecordTreeRead, &_pool, version);
  }
  if (reader->readByte() != 0 && !reader->isFailed()) {
    _liveTree->read(*reader, kMaskRecordTreeRead, &_pool, version);
  }
}

// Moves the live object records of a snapshot into the temp file, with ids already resolved to
// pointers. The count is 0 until everything has been written, so after a failure
// collectLiveObjects finds nothing to replay. A file from an earlier call is emptied and used
// again.
void HeapProfilingSession::copyRecordsToTempFile(DataReader* reader, std::int32_t version) {
  _recordCount = 0;
  if (reader->readByte() == 0 || reader->isFailed()) return;
  bool failed = false;
  if (_recordFile == nullptr) {
    _recordFilePath = createTempFile("mvr", getTempDir(), true);
    if (_recordFilePath.empty()) {
      MessageUtil::printMessage("Could not get temp file name. Please check your TMP and TMPDIR environment variables.");
      failed = true;
    } else {
      _recordFile = std::fopen(_recordFilePath.c_str(), "w+b");
      if (_recordFile == nullptr) {
        MessageUtil::printMessage("Could not create temp file %s.  Please check your TMP and TMPDIR environment variables.",
                                  _recordFilePath.c_str());
        failed = true;
      }
    }
  } else if (!platform::emptyStream(_recordFile)) {
    failed = true;
  }
  MethodDesc* unrecorded = _session != nullptr && _session->_classSession != nullptr
                               ? _session->_classSession->mergedNodeMethod(kUnrecordedSlot)
                               : nullptr;
  std::unique_ptr<LiveObjectRecord[]> block(new LiveObjectRecord[kLiveObjectRecordsPerBlock]);
  int inBlock = 0;
  std::int64_t kept = 0;
  // After a failure blocks are dropped, but the loop below still reads every record. The trees
  // that follow in the snapshot could not be found otherwise.
  auto flushBlock = [&]() {
    if (inBlock == 0) return;
    if (_recordFile != nullptr && !failed &&
        std::fwrite(block.get(), sizeof(LiveObjectRecord), static_cast<std::size_t>(inBlock), _recordFile) !=
            static_cast<std::size_t>(inBlock)) {
      failed = true;
    }
    inBlock = 0;
  };
  for (;;) {
    if (reader->readByte() == 0 || reader->isFailed()) break;
    auto* node = static_cast<CallStackTree*>(reader->readMappedId(ID_NODE));
    auto* record = static_cast<ClassData*>(reader->readMappedId(ID_CLASS));
    const auto code = static_cast<std::int16_t>(reader->readShort());
    const auto units = static_cast<std::uint32_t>(reader->readInt());
    if (reader->isFailed()) break;
    // The address test has to come first: values 0 and 1 are not nodes and must not be
    // dereferenced. Before version 53 such records and those at the unrecorded method are left
    // out.
    if (version < 53 && (reinterpret_cast<std::uintptr_t>(node) < 2 || node->method == unrecorded)) continue;
    LiveObjectRecord& r = block[inBlock++];
    r.node = node;
    r.classData = record;
    r.typeCode = code;
    // Set so that no undefined bytes end up in the file.
    r.padding = 0;
    r.sizeUnits = units;
    ++kept;
    if (inBlock == kLiveObjectRecordsPerBlock) flushBlock();
  }
  flushBlock();
  // Buffered data may fail to reach the disk only now, for example when it is full, so the result
  // is checked before the count is accepted.
  if (_recordFile != nullptr && std::fflush(_recordFile) != 0) failed = true;
  if (failed) {
    MessageUtil::printMessage("Could not copy allocation tree data to temp file.");
    _recordCount = 0;
    return;
  }
  _recordCount = static_cast<std::int32_t>(kept);
}

} // namespace mervolant

/*
 * Writes the CPU data of a session to a snapshot stream and reads it back for older and newer
 * stream versions. Both directions work on one CpuSnapshotData and depend on the same item order,
 * since most items have no tag; the reader's version checks decide which items are present. While
 * reading, each thread record is merged into one CPU tree, searched for script methods and, if a
 * spill file is set, moved out of memory, in that order. Lists end at a marker byte or a count,
 * and loops also stop once the reader has failed.
 */
#include "cpu/CpuSnapshotSection.h"

#include <string>

#include "core/JavaBridge.h"
#include "cpu/CSTFindJavaScriptVisitor.h"
#include "cpu/CSTMergeVisitor.h"
#include "core/LockMask.h"
#include "core/SessionLock.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuViewSource.h"
#include "cpu/DeadThreadsFile.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/MonitorRegistry.h"
#include "cpu/RawId.h"
#include "cpu/ThreadData.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/FatalAssert.h"
#include "tessaformc/io/ByteCodeOutput_tf.h"

namespace mervolant {

namespace {

// The read mask is the write mask with one more bit: 35 + 128 = 163.
constexpr std::int32_t kMaskMonitorTree = 35;
constexpr std::int32_t kMaskMonitorTreeRead = 163;

// The n bytes of the stream, read in steps so a lying length costs no more
// memory than the stream holds; false when the stream ends first.
bool readBytes(DataReader& reader, std::int64_t n, std::string* out) {
  // For n = 20000 the steps are 8192, 8192 and 3616 bytes, so the string grows only after a block
  // has really arrived.
  char block[8192];
  while (static_cast<std::int64_t>(out->size()) < n) {
    std::int64_t left = n - static_cast<std::int64_t>(out->size());
    int want = left < static_cast<std::int64_t>(sizeof block) ? static_cast<int>(left) : static_cast<int>(sizeof block);
    if (reader.readFully(block, want) != want) return false;
    out->append(block, static_cast<std::size_t>(want));
  }
  return true;
}

// Hands the metadata to the Java half.
void putMetaData(JNIEnv* env, jobject collector, const std::string& bytes, std::int32_t version) {
  if (env == nullptr || bytes.empty()) return;
  bindProbeHandlerDataMethods(env);
  jbyteArray metaDataArray = env->NewByteArray(static_cast<jsize>(bytes.size()));
  MV_ASSERT_NOT_NULL(metaDataArray);
  env->SetByteArrayRegion(metaDataArray, 0, static_cast<jsize>(bytes.size()),
                          reinterpret_cast<const jbyte*>(bytes.data()));
  env->CallStaticVoidMethod(annotationHandlerClass, putMetaDataMethod, collector, metaDataArray, version);
  // A Java exception left pending would disturb the JNI calls that follow, so a failing handler
  // costs only its metadata.
  if (env->ExceptionCheck()) env->ExceptionClear();
  // Released by hand, because a local reference otherwise lives until the native call returns to
  // Java.
  env->DeleteLocalRef(metaDataArray);
}

// From version 30: int length n and n bytes.
void readProbeMetaData(JNIEnv* env, jobject collector, DataReader& reader, std::int32_t version) {
  std::int32_t n = reader.readInt();
  if (n < 1) return;
  std::string bytes;
  // If the stream ends inside the block, the Java half gets nothing rather than a cut-off block.
  if (readBytes(reader, n, &bytes)) putMetaData(env, collector, bytes, version);
}

// Versions 13 to 29: int count and (int, string) pairs, re-encoded as int
// count and per pair the int, a u16 length and the bytes.
void readLegacyMetaData(DataReader& reader, tessaform::ByteCodeOutput* out) {
  std::int32_t count = reader.readInt();
  // Nothing is written for an empty list, so the output size stays 0 and the caller skips
  // putMetaData.
  if (count < 1 || reader.isFailed()) return;
  out->writeU4(static_cast<std::uint32_t>(count));
  for (std::int32_t i = 0; i < count && !reader.isFailed(); ++i) {
    std::int32_t id = reader.readInt();
    char* text = reader.readString();
    std::size_t length = std::strlen(text);
    // One pair with the text "ab" makes 12 bytes in all: 4 for the count, 4 for the int, 2 for the
    // length and 2 for the text.
    out->writeU4(static_cast<std::uint32_t>(id));
    out->writeU2(static_cast<std::uint32_t>(length));
    out->writeBytes(text, static_cast<std::int32_t>(length));
    std::free(text);
  }
}

template <class Events>
void writeEventList(DataWriter& writer, const Events& events) {
  writer.writeInt(static_cast<std::int32_t>(events.size()));
  for (const MonitorEvent& e : events) e.write(writer, nullptr);
}

// Int count and the events; a count beyond what the stream holds ends with
// the reader's failure, not with that many events.
void readEventList(DataReader& reader, std::int32_t version, std::deque<MonitorEvent>* out) {
  std::int32_t count = reader.readInt();
  for (std::int32_t i = 0; i < count && !reader.isFailed(); ++i) {
    out->emplace_back();
    out->back().read(reader, version);
  }
  // The last event was being filled when the reader failed, so it is incomplete and is taken out
  // again; those before it stay.
  if (reader.isFailed() && !out->empty()) out->pop_back();
}

// Records (byte 1 and the record) until another byte; without `into` the
// records are read and dropped.
void readRecordList(DataReader& reader, std::int32_t version, std::vector<MonitorRecord*>* into) {
  while (reader.readByte() == 1 && !reader.isFailed()) {
    auto* m = new MonitorRecord();
    m->read(reader, version);
    // A record cut off by the end of the stream is deleted here too, so the list holds complete
    // records only.
    if (into != nullptr && !reader.isFailed()) {
      into->push_back(m);
    } else {
      delete m;
    }
  }
}

} // namespace

// The stream carries ids in place of the two pointers; read maps them back and must keep this
// field order.
void CallTraceEntry::write(DataWriter& writer) const {
  writeRawId(writer, rawId(thread));
  writeRawId(writer, rawId(method));
  writer.writeLong(time);
}

void CallTraceEntry::read(DataReader& reader) {
  thread = static_cast<ThreadData*>(reader.readMappedId(ID_THREAD, false));
  method = static_cast<MethodDesc*>(reader.readMappedId(ID_METHOD));
  time = reader.readLong();
}

// monitorTreePool is declared before monitorTree and is therefore built first; with the members
// swapped, the node would come from a pool not yet constructed.
CpuSnapshotData::CpuSnapshotData() : monitorTree(monitorTreePool.newNode()) {}

CpuSnapshotData::~CpuSnapshotData() {
  // Only a section that was read owns its thread records; when writing, they belong to the CPU
  // part.
  if (ownsThreads) {
    for (ThreadData* t : threads) delete t;
  }
  monitorTree->deleteTree();
  for (MonitorRecord* m : monitorRecords) delete m;
}

void writeCpuSnapshotSection(CpuSnapshotData& data, DataWriter& writer) {
  writer.writeBoolean(data.noCpuData);
  writer.writeBoolean(data.allocRecordingWithCpu);
  writer.writeInt(data.cpuMode);
  for (ThreadData* t : data.threads) {
    // A record without thread info leaves no trace in the stream, not even its marker byte.
    if (t->_threadInfo == nullptr) continue;
    writer.writeByte(1);
    const bool folded = data.foldedSource != nullptr && data.foldedSource->isFolded(t);
    // The trees are back in memory only for the time this record is written, so folded threads are
    // not all loaded at once. _cpuRoot is used only after this call.
    if (folded) data.foldedSource->readBack(t);
    if (auto* live = dynamic_cast<LiveThreadManager*>(t)) {
      live->writeLiveThreadData(writer, &data.pool, data.sessionStartTime);
    } else {
      t->writeThreadData(writer, t->_cpuRoot, data.sessionStartTime);
    }
    if (folded) data.foldedSource->dropReadBack(t);
  }
  writer.writeByte(0);
  // Kept, current and pending monitor events; monitor records.
  MonitorState* live = data.liveMonitors;
  if (live != nullptr) {
    {
      // The inner scope releases the monitor lock as soon as the kept events are written.
      SessionLock kept(live->lockOwner, MONITOR_LOCK, nullptr);
      writeEventList(writer, live->keptEvents);
    }
    writeEventList(writer, live->currentEvents);
    writeEventList(writer, live->pendingEvents);
    live->registry.forEach([&writer](const MonitorRecord& m) {
      writer.writeByte(1);
      m.write(writer);
    });
  } else {
    writeEventList(writer, data.keptMonitorEvents);
    writeEventList(writer, data.currentMonitorEvents);
    writeEventList(writer, data.pendingMonitorEvents);
    for (const MonitorRecord* m : data.monitorRecords) {
      writer.writeByte(1);
      m->write(writer);
    }
  }
  writer.writeByte(0);
  writer.writeInt(static_cast<std::int32_t>(data.callTraces.size()));
  for (const CallTraceEntry& e : data.callTraces) e.write(writer);
  if (live != nullptr) {
    writer.writeInt(live->blockedThreshold.load());
    writer.writeInt(live->waitingThreshold.load());
    SessionLock tree(live->lockOwner, MONITOR_TREE_LOCK, nullptr);
    live->tree->write(writer, kMaskMonitorTree, false);
  } else {
    writer.writeInt(data.blockedThreshold);
    writer.writeInt(data.waitingThreshold);
    data.monitorTree->write(writer, kMaskMonitorTree, false);
  }
}

namespace {

// Reads one thread record, lists it and merges its CPU tree into the merged
// root.
void readThread(CpuSnapshotData* data, DataReader& reader, std::int32_t version, CSTMergeVisitor* merge) {
  auto* t = new ThreadData();
  t->read(reader, version);
  data->threads.push_back(t);
  CallStackTree* merged = data->callTreeViewData.mergedTree;
  // Versions below 19 get no merged root, so their threads are only listed.
  if (merge != nullptr && merged != nullptr && version >= 19) {
    CallStackTree empty;
    // A thread with a pending reset stays in the list but adds nothing to the merged tree.
    merge->mergeInto(t->_resetPending.load() ? &empty : t->_cpuRoot, merged);
  }
  // Has to come before the spill below, which deletes the tree this visitor walks.
  if (version >= 33 && version <= 10000 && data->scriptMethods != nullptr && !t->_resetPending.load()) {
    CSTFindJavaScriptVisitor scripts(*data->scriptMethods, *data->newScriptMethods, data->allUrls, data->cpuMode == 1);
    accept(t->_cpuRoot, scripts);
  }
  // The views read the trees back from the file when they need them.
  if (data->spillFile != nullptr && t->_deadFileOffset < 0) {
    const std::int64_t offset = data->spillFile->append(t);
    // A negative offset means the file did not take the record, which then keeps its trees. On
    // success both roots become null, and the offset tells that the trees are in the file.
    if (offset >= 0) {
      t->_deadFileOffset = offset;
      t->_cpuRoot->deleteTree();
      t->_cpuRoot = nullptr;
      if (t->_probeEventRoot != nullptr) t->_probeEventRoot->deleteTree();
      t->_probeEventRoot = nullptr;
    }
  }
}

} // namespace

void readCpuSnapshotSection(CpuSnapshotData* data, DataReader& reader, std::int32_t version, bool metadataOnly,
                            JNIEnv* env, jobject collector) {
  // Set before anything is read, so the destructor also frees the threads of a section that breaks
  // off early.
  data->ownsThreads = true;
  CSTMergeVisitor merge;
  merge.pool = &data->pool;
  merge.mode = MODE_RUNNABLE;
  merge.allUrls = data->allUrls;
  // These versions hold nothing but marked thread records here: no flags, mode, monitor data or
  // call trace.
  if (version > 10000) {
    if (metadataOnly) return;
    data->noCpuData = false;
    while (reader.readByte() == 1 && !reader.isFailed()) readThread(data, reader, version, &merge);
    return;
  }
  // From 36 the metadata comes first, which lets metadataOnly stop here. In older versions it lies
  // behind the monitor data, so the whole section is read regardless of that flag.
  if (version >= 36) {
    readProbeMetaData(env, collector, reader, version);
    if (metadataOnly) return;
  }
  data->noCpuData = version >= 3 ? reader.readBoolean() : false;
  if (version >= 56) data->allocRecordingWithCpu = reader.readBoolean();
  // Versions before 9 store no mode and count as mode 1, which the next line treats as dynamic
  // instrumentation. Both must be set before the first thread is merged.
  data->cpuMode = version >= 9 ? reader.readInt() : 1;
  merge.dynamicInstrumentation = data->cpuMode == 1;
  if (version >= 19) {
    data->callTreeViewData.mergedTree = data->pool.newNode();
    data->callTreeViewData.threadStateMode = MODE_RUNNABLE;
    data->callTreeViewData.aggregationLevel = 0;
  }
  if (version >= 33) {
    while (reader.readByte() == 1 && !reader.isFailed()) readThread(data, reader, version, &merge);
  } else {
    std::int32_t count = reader.readInt();
    for (std::int32_t i = 0; i < count && !reader.isFailed(); ++i) readThread(data, reader, version, &merge);
  }
  if (version >= 19) {
    // Collapsing waits until all threads are merged. The view tree is then the merged tree itself,
    // not a copy.
    data->callTreeViewData.mergedTree->collapseFiltered(&data->pool, nullptr, data->cpuMode == 1, true);
    data->callTreeViewData.viewTree = data->callTreeViewData.mergedTree;
  }
  readEventList(reader, version, &data->keptMonitorEvents);
  readEventList(reader, version, &data->currentMonitorEvents);
  if (version >= 23) readEventList(reader, version, &data->pendingMonitorEvents);
  readRecordList(reader, version, &data->monitorRecords);
  // Versions before 38 hold a second record list; it is read and dropped so that the next item
  // starts at the right place.
  if (version < 38) readRecordList(reader, version, nullptr);
  // Leaves before the legacy buffer is created; from there on no return comes before freeBuffer.
  if (reader.isFailed()) return;
  tessaform::ByteCodeOutput legacy(tessaform::ByteCodeOutput::kInitialCapacity);
  // Only collected here; the metadata is handed over further down, after the call trace and
  // thresholds have been read.
  if (version >= 13 && version <= 29) readLegacyMetaData(reader, &legacy);
  if (version >= 15) {
    std::int32_t count = reader.readInt();
    data->hasCallTraces = true;
    for (std::int32_t i = 0; i < count && !reader.isFailed(); ++i) {
      CallTraceEntry e;
      e.read(reader);
      if (!reader.isFailed()) data->callTraces.push_back(e);
    }
  }
  if (version >= 23) {
    data->blockedThreshold = reader.readInt();
    data->waitingThreshold = reader.readInt();
  }
  // Versions 30 to 35 have the metadata block at this point, 13 to 29 use the pairs collected
  // above, and before 13 the buffer is empty and nothing is sent.
  if (version < 36) {
    if (version >= 30) {
      readProbeMetaData(env, collector, reader, version);
    } else if (legacy.size > 0) {
      putMetaData(env, collector, std::string(reinterpret_cast<const char*>(legacy.data), static_cast<std::size_t>(legacy.size)),
                  version);
    }
  }
  legacy.freeBuffer();
  // When the byte is 0 or the version is older, monitorTree stays the single node made by the
  // constructor.
  if (version >= 52 && reader.readByte() != 0) {
    data->monitorTree->read(reader, kMaskMonitorTreeRead, &data->monitorTreePool, version);
  }
}

} // namespace mervolant

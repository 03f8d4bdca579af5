/*
 * Keeps the CPU data of one profiling session and answers requests for it: call trees, hotspots,
 * thread dumps, traces, monitors and the snapshot section. Most tree requests build a view from
 * the thread records, store a start node in it with storeCallTreeView, and later requests such as
 * writeSubTree follow paths from that stored node. Ended threads are moved to a file by
 * foldEndedThreads, so code that walks thread trees must expect records without a tree. View
 * trees, merge copies and hotspots share the session pool, and several pointers only borrow nodes
 * from them, so the order of release matters.
 */
#include "cpu/CpuProfilingSession.h"

#include "core/UpwardCalls.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/FilterList.h"
#include "core/MethodDesc.h"
#include "core/SamplerSession.h"
#include "core/Selections.h"
#include "core/SessionLock.h"
#include "core/SessionSettings.h"
#include "cpu/CSTFindJavaScriptVisitor.h"
#include "cpu/CSTHotspotVisitor.h"
#include "cpu/CSTMergeVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuSnapshotSection.h"
#include "cpu/CpuRecording.h"
#include "cpu/CpuViewBuilder.h"
#include "cpu/MonitorRegistry.h"
#include "cpu/MonitorViews.h"
#include "runtime/Clock.h"
#include "cpu/TreeMethods.h"
#include "cpu/LiveThreadManager.h"
#include "cpu/ProbePayloads.h"
#include "cpu/QuickInfo.h"
#include "cpu/RawId.h"
#include "cpu/ThreadLifecycle.h"
#include "cpu/ThreadData.h"
#include "cpu/TreeWalk.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/Clock.h"
#include "runtime/DataReader.h"
#include "platform/Files.h"
#include "runtime/DataWriter.h"

namespace mervolant {

// One shared node without children or values stands for the tree of a thread whose reset is
// pending, so readers see zero times instead of the old ones. It is const because many readers may
// hold it at once.
const CallStackTree* emptyCallTree() {
  // Never destroyed: readers may hold it while the process ends.
  static const CallStackTree* const tree = new CallStackTree();
  return tree;
}

// A separate object, so its address differs from that of emptyCallTree. It is likewise never
// destroyed.
const CallStackTree* unrecordedNode() {
  static const CallStackTree* const node = new CallStackTree();
  return node;
}

CpuProfilingSession::CpuProfilingSession(ProfilingSession* owner, const std::string& tempDirectory)
    : ProfilingSessionPart(owner) {
  _monitors.lockOwner = owner;
  // An empty directory would name a file in the working directory.
  if (!tempDirectory.empty()) _deadThreads.create(tempDirectory);
}

// The stored views are not deleted here, since they only point into trees owned elsewhere. The
// filtered copies may go straight to the heap although they came from the pool, because every node
// is a heap object of its own.
CpuProfilingSession::~CpuProfilingSession() {
  closeTempFiles(nullptr);
  if (_filteredCallTreeView != nullptr) _filteredCallTreeView->deleteTree();
  if (_filteredPayloadView != nullptr) _filteredPayloadView->deleteTree();
  // The hotspots are released with the free list in hand, so the list itself is deleted
  // afterwards.
  releaseHotspots(_hotspots, _hotspotFreeList);
  deleteHotspotFreeList(_hotspotFreeList);
  for (ThreadData* record : _threads) delete record;
  delete _callTraces;
}

// The pending reset is tested first and wins over whatever tree the record still has. The result
// is null for a record without a tree in memory, which callers have to test.
const CallStackTree* CpuProfilingSession::cpuTreeOf(const ThreadData* record) {
  return record->_resetPending.load(std::memory_order_relaxed) ? emptyCallTree() : record->_cpuRoot;
}

// Folding checks isOpen under this same lock, so it cannot append to the file while it closes and
// gives up afterwards. The destructor calls this with a null env.
void CpuProfilingSession::closeTempFiles(JNIEnv* env) {
  SessionLock lock(_session, DEAD_THREADS_LOCK, env);
  _deadThreads.close();
  // The probe file goes; its name stays, since the communication thread may
  // still be answering a request with it.
  if (!_probeFileName.empty()) platform::removeFile(_probeFileName.c_str());
}

void CpuProfilingSession::writeCallTreeQuickInfo(DataWriter* writer, DataReader* reader) {
  // The flag is false for modes 1 and 4 and true for the others: waiting (2) gives true, all
  // states (4) gives false.
  const std::int32_t mode = _callTreeViewData.threadStateMode;
  writeQuickInfo(_storedCallTreeView, mode != MODE_RUNNABLE && mode != MODE_ALL_STATES, *reader, *writer);
}

void CpuProfilingSession::writePayloadQuickInfo(DataWriter* writer, DataReader* reader) {
  writeQuickInfo(_storedPayloadView, true, *reader, *writer);
}

// Without a session or class session nothing at all is written. Callers put this after the block
// that holds their data lock.
void CpuProfilingSession::writeDescriptors(DataWriter* writer) {
  if (_session != nullptr && _session->_classSession != nullptr) _session->_classSession->writeNewDescriptors(writer);
}

// The trace is sent once: entries without a method are not written themselves but become section
// positions, and the list is emptied under the same lock. The lock lives inside the callback, so
// it is released before the descriptors are written.
void CpuProfilingSession::writeCallTraces(DataWriter* writer, JNIEnv* env) {
  writeThroughMemory(writer, env, [&](DataWriter& out) {
    SessionLock lock(_session, THREAD_LOCK, env);
    // Two zeros have the shape of a full answer with no entries and no sections.
    if (_callTraces == nullptr) {
      out.writeInt(0);
      out.writeInt(0);
      return;
    }
    // Each position is the number of real entries before the section. For null, A, B, null, C the
    // positions are 0 and 2, and the answer is 3, A, B, C, 2, 0, 2.
    std::vector<std::int32_t> sections;
    std::int32_t entries = 0;
    for (const CallTraceEntry& entry : *_callTraces) {
      if (entry.method == nullptr) {
        sections.push_back(entries);
      } else {
        ++entries;
      }
    }
    out.writeInt(entries);
    for (const CallTraceEntry& entry : *_callTraces) {
      if (entry.method != nullptr) entry.write(out);
    }
    out.writeInt(static_cast<std::int32_t>(sections.size()));
    for (std::int32_t position : sections) out.writeInt(position);
    // A new empty list, not null, replaces the old one, so recording can go on and the next answer
    // holds only later entries.
    delete _callTraces;
    _callTraces = new std::vector<CallTraceEntry>();
  });
  writeDescriptors(writer);
}

// Each method with statistics is preceded by a byte 1 and a byte 0 ends the list, so no count is
// needed in advance. Without a class session the answer is just the 0.
void CpuProfilingSession::writeAllMethodStats(DataWriter* writer, JNIEnv* env) {
  writeThroughMemory(writer, env, [&](DataWriter& out) {
    SessionLock lock(_session, CLASS_LOCK, env);
    if (_session != nullptr && _session->_classSession != nullptr) {
      for (const MethodDesc* method : _session->_classSession->methods()) {
        if (method->_stats.table() == nullptr) continue;
        out.writeByte(1);
        writeRawId(out, rawId(method));
        writeMethodStats(out, method);
      }
    }
    out.writeByte(0);
  });
  writeDescriptors(writer);
}

void CpuProfilingSession::writeThreadDumps(DataWriter* writer, JNIEnv* env) {
  writeThroughMemory(writer, env, [&](DataWriter& out) {
    SessionLock lock(_session, THREAD_LOCK, env);
    for (ThreadData* record : _viewSource.threadRecords()) {
      if (record->_threadDumps.empty()) continue;
      out.writeByte(1);
      writeRawId(out, rawId(record));
      record->writeThreadDumps(out, true);
    }
    out.writeByte(0);
    // The flag is cleared while THREAD_LOCK is still held, so a dump recorded under that lock
    // cannot fall between the walk and the clearing.
    gCpuPending.threadDumps.store(false);
  });
}

// The two thread parts take THREAD_LOCK separately, so a thread that starts in between can appear
// in the second part only.
void CpuProfilingSession::writeThreadData(DataWriter* writer, JNIEnv* env) {
  writeThreadDumps(writer, env);
  writer->writeLong(currentTimeMicros());
  writer->writeInt(0);
  writeThreadInfos(writer, env);
}

namespace {

// Command 79 over one tree: every annotation node that has time, or below
// which a node has waiting, blocked or net-I/O time, is written once per
// prefix that its method name begins with, as the path from the root to it
// (merged for the aggregation level or selection when one is asked).
class ExecutionSites {
 public:
  // Prefixes and selection are kept by reference and must outlive this object.
  ExecutionSites(DataWriter& out, CallStackTreePool& pool, ProfilingSession* session,
                 const std::vector<std::string>& prefixes, std::int32_t level, NodeSelection& selection)
      : _out(out), _pool(pool), _session(session), _prefixes(prefixes), _level(level), _selection(selection) {}

  void walk(const CallStackTree* root) {
    if (_prefixes.empty()) return;
    // The object is reused for one thread tree after another, so marks from an earlier walk must
    // not remain.
    _bits.clear();
    walkEnterLeave(root, [this](const CallStackTree* n) { enter(n); },
                   [this, root](const CallStackTree* n) { leave(n, root); });
  }

 private:
  // Positive time needs no passing on, because a node's time includes its children and the
  // ancestors have it too. Waiting, blocked and net-I/O times are not part of it, so they are
  // passed up here.
  void enter(const CallStackTree* n) {
    bool bit = n->time > 0;
    const TimingStatistics* t = n->getTiming();
    if (!bit && t != nullptr && (t->waitingTime > 0 || t->blockedTime > 0 || t->netIoTime > 0)) {
      // The state time counts for every open ancestor too.
      std::fill(_bits.begin(), _bits.end(), 1);
      bit = true;
    }
    // With A and B open and marked 0, a child C with waiting time turns them into 1, 1 and adds
    // its own 1. A sibling of C entered later starts from its own values again.
    _bits.push_back(bit ? 1 : 0);
  }

  // The decision falls on leaving, when everything below the node has been seen. Sites nested in
  // other sites are therefore written first.
  void leave(const CallStackTree* n, const CallStackTree* root) {
    const bool bit = _bits.back() != 0;
    // The mark is popped before the early return, since each enter pushed exactly one and the
    // stack has to match the open nodes.
    _bits.pop_back();
    if (!bit || n->method == nullptr || n->method->_class == nullptr ||
        n->method->_class->_kind != CLASS_KIND_ANNOTATION || n->method->_name == nullptr) {
      return;
    }
    const std::size_t nameLength = std::strlen(n->method->_name);
    for (const std::string& prefix : _prefixes) {
      // The length test comes first so that memcmp stays within the name. For the name abcd, the
      // prefixes ab and abc each write the site, while abcde is skipped.
      if (prefix.size() > nameLength || std::memcmp(n->method->_name, prefix.data(), prefix.size()) != 0) continue;
      _out.writeByte(1);
      _out.writeString(prefix.c_str(), static_cast<int>(prefix.size()));
      writeSite(n, root);
    }
  }

  // Copies only the path, not the node's siblings or children, into a temporary tree that starts
  // with the root's time and count.
  void writeSite(const CallStackTree* node, const CallStackTree* root) {
    CallStackTree* copy = _pool.newNode();
    copy->time = root->time;
    copy->count = root->count;
    std::vector<const CallStackTree*> path;
    // The parent links lead upwards, so the path is collected from the node to just below the root
    // and added in reverse. If the node is the root, the path stays empty.
    for (const CallStackTree* n = node; n != nullptr && n != root; n = n->parent) path.push_back(n);
    CallStackTree* at = copy;
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      at = at->addChild((*it)->method, (*it)->line, &_pool);
      at->time = (*it)->time;
      at->count = (*it)->count;
    }
    // With no level and no selection the path is written as it is; otherwise it is merged into a
    // second tree first and that one is written.
    if (_level == 0 && _selection._specialEntries.empty() && _selection._methodIds.empty()) {
      copy->writeView(_out, -10, nullptr, 0, 0, -1, nullptr, false, false, false);
    } else {
      CSTMergeVisitor merge;
      merge.pool = &_pool;
      merge.mode = MODE_RUNNABLE;
      merge.exceptionalComparisonType = MODE_RUNNABLE;
      merge.aggregation = _level;
      merge.allUrls = true;
      merge.dynamicInstrumentation =
          _session != nullptr && _session->getCpuMode() == CPU_MODE_DYNAMIC_INSTRUMENTATION;
      merge.session = _session;
      const bool selected = !_selection._specialEntries.empty() || !_selection._methodIds.empty();
      merge.selection = selected ? &_selection : nullptr;
      CallStackTree* merged = _pool.newNode();
      merge.mergeInto(copy, merged);
      merged->writeView(_out, -10, nullptr, 0, 0, -1, nullptr, false, false, false);
      // Both temporary trees go back to the pool they came from, so the next site can reuse their
      // nodes.
      merged->recycle(&_pool);
    }
    copy->recycle(&_pool);
  }

  DataWriter& _out;
  CallStackTreePool& _pool;
  ProfilingSession* _session;
  const std::vector<std::string>& _prefixes;
  std::int32_t _level;
  NodeSelection& _selection;
  std::vector<std::uint8_t> _bits;  // per open node: whether it counts
};

} // namespace

void CpuProfilingSession::writeExecutionSites(DataWriter* writer, DataReader* reader, JNIEnv* env) {
  writeThroughMemory(writer, env, [&](DataWriter& out) {
    SessionLock lock(_session, DEAD_THREADS_LOCK | THREAD_LOCK, env);
    const std::int32_t level = reader->readInt();
    NodeSelection selection;
    selection.read(*reader, _session != nullptr ? _session->_classSession : nullptr);
    const std::int32_t count = reader->readInt();
    std::vector<std::string> prefixes;
    // The failure test ends the loop early when the count promises more strings than the request
    // holds.
    for (std::int32_t i = 0; i < count && !reader->isFailed(); ++i) {
      char* prefix = reader->readString();
      if (!reader->isFailed()) prefixes.emplace_back(prefix);
      // The string is freed on every pass, also after a failed read, because the vector holds a
      // copy.
      std::free(prefix);
    }
    ExecutionSites sites(out, _pool, _session, prefixes, level, selection);
    for (ThreadData* record : _viewSource.threadRecords()) {
      // The answer is remembered before the read-back, so exactly the trees loaded here are
      // dropped again. Doing this per record keeps the trees of only one thread read back at a
      // time.
      const bool folded = _viewSource.isFolded(record);
      if (folded) _viewSource.readBack(record);
      const CallStackTree* tree = cpuTreeOf(record);
      if (tree != nullptr) sites.walk(tree);
      if (folded) _viewSource.dropReadBack(record);
    }
    out.writeByte(0);
  });
  writeDescriptors(writer);
}

// Moves the trees of ended threads to the file. For each record the order is fixed: append to the
// file, merge into the current view, look for script methods, then drop the trees, since the
// middle steps still read them.
void CpuProfilingSession::foldEndedThreads(const std::vector<LiveThreadManager*>& records, std::int64_t now,
                                           JNIEnv* env, bool anyAge) {
  // DEAD_THREADS_LOCK makes the merge visitor ours and keeps the view
  // builder, the thread list and the trees of ended threads still; every
  // reader of an ended thread's trees holds it.
  SessionLock lock(_session, DEAD_THREADS_LOCK, env);
  if (!_deadThreads.isOpen()) return;
  CpuViewData& view = _callTreeViewData;
  // The views' merge visitor and the session pool also serve the
  // communication thread outside this lock: the fold merges with its own
  // visitor, and its new nodes come from a pool of its own (the view
  // builder later returns them to the session pool).
  CSTMergeVisitor merge;
  // When this pool is destroyed at the end it frees only the nodes on its free list. Those handed
  // out for the dead-threads tree live on.
  CallStackTreePool nodes;
  CSTFindJavaScriptVisitor scripts = scriptMethodFinder();
  bool remapped = false;
  for (LiveThreadManager* record : records) {
    // Every record waits the full age, with or without a description.
    if (record->_stateCode.load(std::memory_order_relaxed) != THREAD_ENDED || record->_endTime < 0 ||
        (!anyAge && now - record->_endTime <= kFoldAgeMicros)) {
      continue;
    }
    if (record->_deadFileOffset >= 0 || record->_cpuRoot == nullptr) continue;  // folded before
    // Allocation tags that point at nodes of thread trees are remapped under
    // the same lock, once, before the first tree leaves memory.
    if (!remapped) {
      gUpwardCalls.remapTaggedObjects(env);
      remapped = true;
    }
    const std::int64_t offset = _deadThreads.append(record);
    // When the append fails, the offset stays negative and the trees stay in memory, so a later
    // call tries this record again.
    if (offset < 0) continue;
    endedThreadFolded(record);
    record->_deadFileOffset = offset;
    const auto id = static_cast<std::int64_t>(rawId(record));
    _foldedThreads.add(id);
    // Mode 0: no call-tree view was built yet; the builder merges the
    // folded threads from the file when it first needs them.
    if (view.threadStateMode != 0 && (view.threadSelection->count() == 0 || view.threadSelection->contains(id))) {
      if (view.deadThreadsTree == nullptr) view.deadThreadsTree = nodes.newNode();
      armMerge(merge, _viewSource, view.threadStateMode, 0, &view.deadThreadsAnnotations,
               &view.deadThreadsAnnotations, false, nullptr);
      merge.pool = &nodes;
      merge.mergeInto(record->_resetPending.load(std::memory_order_relaxed) ? _viewSource.emptyCallTree()
                                                                            : record->_cpuRoot,
                      view.deadThreadsTree);
      // The id is noted also for a thread with a pending reset, although the empty tree added
      // nothing for it.
      view.mergedDeadThreads.add(id);
    }
    // Command 102 reads no folded tree: the script methods of this one are
    // found before it leaves memory.
    if (!record->_resetPending.load(std::memory_order_relaxed)) accept(record->_cpuRoot, scripts);
    // The record has its place in the file now: its trees leave memory.
    _viewSource.dropReadBack(record);
    // The current node must not outlast the trees that were just dropped.
    record->_currentNode = nullptr;
  }
}

// Does nothing unless automatic tuning is on and the instrumentation type is 1 or 2. All three
// locks stay held through the search because the collected trees are bare pointers.
void CpuProfilingSession::findOverheadHotspots(const SessionSettings* settings, JNIEnv* env) {
  if (settings == nullptr || !settings->autoTuneInstrumentation ||
      (settings->instrumentationType != 1 && settings->instrumentationType != 2)) {
    return;
  }
  if (_session == nullptr || _session->_classSession == nullptr) return;
  SessionLock lock(_session, CLASS_LOCK | THREAD_LOCK | DEAD_THREADS_LOCK, env);
  std::vector<CallStackTree*> trees;
  auto take = [&trees](ThreadData* record) {
    // A folded thread has no tree in memory (it counts through the
    // dead-threads tree); a pending reset stands for the empty tree.
    if (record->_cpuRoot == nullptr || record->_resetPending.load(std::memory_order_relaxed)) return;
    trees.push_back(record->_cpuRoot);
  };
  for (ThreadData* record : _threads) take(record);
  // The live threads' records (the thread list of the profiled VM).
  for (LiveThreadManager* record : threadRecordList()) take(record);
  // The dead-threads tree holds the times of the view's mode, so it is comparable with the thread
  // trees only when that mode is runnable.
  if (_callTreeViewData.deadThreadsTree != nullptr && _callTreeViewData.threadStateMode == MODE_RUNNABLE) {
    trees.push_back(_callTreeViewData.deadThreadsTree);
  }
  _overheadHotspots.find(_session->_classSession->methods(), trees, settings->autoTuneMinPerMille,
                         settings->autoTuneMaxAverage);
}

void CpuProfilingSession::writeMonitorObjectTag(DataWriter* writer, DataReader* reader, JNIEnv* env) {
  // The id is read before the lock is taken, and the tag is written in every case: 0 stands for a
  // failed read or an unknown monitor.
  const std::int32_t id = reader->readInt();
  std::uint64_t tag = 0;
  if (!reader->isFailed()) {
    SessionLock lock(_session, MONITOR_LOCK, env);
    _monitors.registry.forEach([&tag, id](const MonitorRecord& m) {
      // The enumeration runs on after a match, so the test for 0 keeps the first one. The signed
      // id is compared by its bits: -1 matches 4294967295.
      if (tag == 0 && m.monitorId == static_cast<std::uint32_t>(id)) tag = m.key;
    });
  }
  writer->writeLong(static_cast<std::int64_t>(tag));
}

// Rebuilds the shared view, collects hotspots from its start node and writes them. The hotspots
// stay in the session afterwards, because writeHotspotBacktrace answers from the same map.
void CpuProfilingSession::writeHotspotList(DataWriter* writer, DataReader* reader, JNIEnv* env) {
  CpuViewData& view = _callTreeViewData;
  const std::int32_t replaced = buildViewTree(_viewSource, *reader, env, view, false, nullptr, nullptr);
  // This comes right after the rebuild and before a new start node is stored, since the old stored
  // node may have belonged to the replaced trees.
  callTreeViewRebuilt();
  CallStackTree* start = view.viewTree != nullptr ? view.viewTree->findByPath(*reader) : nullptr;
  // A path that leads nowhere falls back to the whole view.
  if (start == nullptr) start = view.viewTree;
  storeCallTreeView(start);
  const bool totalTime = reader->readByte() != 0;
  const bool skipFiltered = reader->readByte() != 0;
  const std::int32_t maxCount = reader->readInt();
  const bool noCompare = reader->readByte() != 0;
  const std::int32_t backtraceThreshold = reader->readInt();
  FilterList filters;
  filters.read(*reader);

  // The old hotspots leave the map before the visitor fills it again, or results of two views
  // would mix.
  releaseHotspots(_hotspots, _hotspotFreeList);
  std::int64_t total = 0;
  if (_storedCallTreeView != nullptr) {
    CSTHotspotVisitor visitor;
    const bool inclusiveCounts = view.threadStateMode != MODE_RUNNABLE && view.threadStateMode != MODE_ALL_STATES;
    CSTHotspotVisitor::init(visitor, totalTime, &_hotspots, &_pool, &_hotspotFreeList, _storedCallTreeView,
                            inclusiveCounts, skipFiltered);
    total = visitor.totalSelfTime;
  }
  std::vector<Hotspot*> list;
  for (HotspotMap::Enumerator e = _hotspots.enumerator(); e.hasMoreElements();) {
    Hotspot* h = e.nextElement()->value;
    // A limit below 1 means no limit; then hotspots without time are kept as well and the order of
    // the map stays.
    if (h->method != nullptr && (maxCount < 1 || h->time > 0)) list.push_back(h);
  }
  if (maxCount >= 1) sortHotspotsByTime(list);
  writer->writeByte(1);
  std::int32_t written = 0;
  for (Hotspot* h : list) {
    if (maxCount >= 1 && written >= maxCount) break;
    // Filtering happens inside the counted loop, so hidden methods do not use up the limit. With a
    // limit of 2 and the list A, B, C, where B is filtered, A and C are written.
    if (filters.count() != 0) {
      const int state = computeMethodFilterState(&filters, h->method);
      if (state != 0 && state != 3) continue;
    }
    h->writeBacktrace(*writer, view.openNodesTree, backtraceThreshold, noCompare);
    ++written;
  }
  writer->writeByte(0);  // the closing record
  writeRawId(*writer, 0);
  writer->writeShort(0);
  writer->writeLong(0);
  writer->writeInt(0);
  writer->writeByte(_allocRecordingWithCpu ? 1 : 0);
  writer->writeInt(replaced);
  writer->writeLong(total);
  writeDescriptors(writer);
}

// Works on the hotspots left by the last writeHotspotList, so that request has to come first.
void CpuProfilingSession::writeHotspotBacktrace(DataWriter* writer, DataReader* reader) {
  writeHotspotBacktraceView(_hotspots, *reader, *writer);
}

void CpuProfilingSession::writeThreadInfos(DataWriter* writer, JNIEnv* env) {
  writeThroughMemory(writer, env, [&](DataWriter& out) {
    SessionLock lock(_session, THREAD_LOCK, env);
    const std::int64_t start = _session != nullptr ? _session->_startTime.load() : -1;
    for (ThreadData* record : _viewSource.threadRecords()) {
      // Excluded threads and records without a description are left out completely, so the reader
      // cannot count on every thread being listed.
      if (record->_excluded.load(std::memory_order_relaxed) || record->_threadInfo == nullptr) continue;
      out.writeByte(1);
      record->_threadInfo->write(out, true, start);
    }
    out.writeByte(0);
    SamplerSession* sampler =
        _session != nullptr ? _session->_samplerSession.load(std::memory_order_acquire) : nullptr;
    if (sampler != nullptr) {
      sampler->writeBookmarks(&out, true);
    } else {
      out.writeInt(0);  // no bookmarks
    }
  });
  writeDescriptors(writer);
}

// Gathers current and unfinished monitor events into the monitor data that writeSnapshotSection
// passes on.
void CpuProfilingSession::collectSnapshotMonitors(JNIEnv* env) {
  // The per-thread JVMTI queries run under THREAD_LOCK alone: a save holds
  // none of its other locks here.
  SessionLock lock(_session, THREAD_LOCK, env);
  // One time is used for both calls, so all durations measured in this pass end at the same
  // moment.
  const std::int64_t now = currentTimeMicros();
  collectCurrentMonitors(_monitors, threadRecordList(), now, env);
  collectInProgressMonitors(_monitors, threadRecordList(), now);
}

// Gathers the session's state for the section writer. The lock lasts until the writing is done,
// because the thread records are passed as pointers.
void CpuProfilingSession::writeSnapshotSection(DataWriter* writer, JNIEnv* env) {
  CpuSnapshotData data;
  data.noCpuData = _noCpuData;
  data.allocRecordingWithCpu = _allocRecordingWithCpu;
  // A mode of 0 means the session part has none of its own; then the owner's mode counts, and 1
  // when there is no owner.
  data.cpuMode = _cpuMode != 0 ? _cpuMode : (_session != nullptr ? _session->getCpuMode() : 1);
  data.sessionStartTime = _session != nullptr ? _session->_startTime.load() : 0;
  data.liveMonitors = &_monitors;
  data.foldedSource = &_viewSource;
  // DEAD_THREADS_LOCK keeps ended threads from being folded while their
  // records are written, THREAD_LOCK the thread list and the call trace.
  SessionLock lock(_session, DEAD_THREADS_LOCK | THREAD_LOCK, env);
  data.threads = _viewSource.threadRecords();
  // The trace is copied and stays in place, while writeCallTraces empties it.
  if (_callTraces != nullptr) data.callTraces = *_callTraces;
  writeCpuSnapshotSection(data, *writer);
}

// Answers from the node stored by an earlier view request and rebuilds nothing.
void CpuProfilingSession::writeSubTree(DataWriter* writer, DataReader* reader) {
  const std::int32_t maxDepth = reader->readInt();
  const std::int32_t perMille = reader->readInt();
  // Without a stored view the path is still read whole, and finds nothing.
  CallStackTree none;
  CallStackTree* start = _storedCallTreeView != nullptr ? _storedCallTreeView : &none;
  CallStackTree* node = start->findByPath(*reader);
  if (node == nullptr || reader->isFailed()) {
    // An empty tree and an empty descriptor part, so the mode that follows stands where the reader
    // expects it.
    writer->writeByte(0);
    writer->writeByte(0);
  } else if (_cpuMode == CPU_MODE_SAMPLING) {
    // Sampled trees carry no payloads: an empty map, freed with this scope.
    AnnotationMap noPayloads{0.75f};
    node->writeView(*writer, 0, nullptr, 0, perMille, maxDepth, &noPayloads, false, false, false);
    writer->writeByte(0);
  } else {
    node->writeView(*writer, 0, nullptr, 0, perMille, maxDepth, &_callTreeViewData.annotations, false, false, false,
                    &javaViewPayloads());
    writeProbeDescriptors(writer, false, nullptr);
  }
  writer->writeInt(_callTreeViewData.threadStateMode);
}

// Makes the node the start for later requests. Without view filters the node is only borrowed from
// the view; with filters a filtered copy is made, which this session owns.
void CpuProfilingSession::storeCallTreeView(CallStackTree* node) {
  if (_filteredCallTreeView != nullptr) {
    // The marks go first, while the nodes they belong to still exist. After the recycling no
    // pointer into the old copy may be used, so the new node must come from another tree.
    _viewSource.removeMarks(_filteredCallTreeView, _callTreeViewData.annotations);
    _filteredCallTreeView->recycle(&_pool);
    _filteredCallTreeView = nullptr;
  }
  const ClassProfilingSession* classes = _session != nullptr ? _session->_classSession : nullptr;
  if (node == nullptr || classes == nullptr || classes->viewFilters().count() == 0) {
    _storedCallTreeView = node;
    return;
  }
  // A reference, so the assignment further down changes the selection held by the view source.
  CallStackTree*& selected = _viewSource.selectedNode();
  CSTMergeVisitor& merge = _viewSource.mergeVisitor();
  armMerge(merge, _viewSource, MODE_RUNNABLE, 0, &_callTreeViewData.annotations, &_callTreeViewData.annotations,
           true, nullptr);
  merge.provider = treemethods::defaultProvider();
  merge.exceptionalComparisonType =
      _callTreeViewData.threadStateMode == -1 ? MODE_RUNNABLE : _callTreeViewData.threadStateMode;
  CSTMergeVisitor::NodeMap sourceToTarget{0.75f};
  // The map is filled only when there is a selection to translate. It is local, which is why the
  // visitor's pointer to it is cleared right after the merge.
  if (selected != nullptr) merge.sourceToTarget = &sourceToTarget;
  CallStackTree* copy = _pool.newNode();
  merge.mergeInto(node, copy);
  merge.sourceToTarget = nullptr;
  // The selection pointed into the source tree; the map gives its counterpart in the copy, which
  // is what gets written.
  if (selected != nullptr) selected = sourceToTarget.get(CSTMergeVisitor::NodeMap::keyOf(selected));
  // Filtered children with nothing visible below them are removed here. In sampling mode their
  // times are not lost: a placeholder with the sums of the removed children takes their place.
  copy->collapseFiltered(&_pool, treemethods::defaultProvider(), _cpuMode == CPU_MODE_DYNAMIC_INSTRUMENTATION,
                         _cpuMode == CPU_MODE_SAMPLING);
  _filteredCallTreeView = copy;
  _storedCallTreeView = copy;
}

// A rebuild replaces the trees that the stored view and the hotspots may point into, so those
// pointers are dropped. The filtered copy is owned separately and survives.
void CpuProfilingSession::callTreeViewRebuilt() {
  if (_storedCallTreeView != _filteredCallTreeView) _storedCallTreeView = nullptr;
  for (HotspotMap::Enumerator e = _hotspots.enumerator(); e.hasMoreElements();) {
    Hotspot* h = e.nextElement()->value;
    // A hotspot that has its own backtrace tree keeps its source; one without it could only build
    // its backtrace from the replaced tree.
    if (h->backtraceRoot == nullptr) h->sourceRoot = nullptr;
  }
}

// Answers with a view of its own and leaves the session's stored view and hotspots alone. The
// trees are written before any of them is recycled.
void CpuProfilingSession::writeCallTree(DataWriter* writer, DataReader* reader, JNIEnv* env) {
  // The transient view owns its trees until they go back to the pool below.
  CpuViewData view;
  buildViewTree(_viewSource, *reader, env, view, false, nullptr, nullptr);
  CallStackTree* start = view.viewTree != nullptr ? view.viewTree->findByPath(*reader) : nullptr;
  if (start == nullptr) start = view.viewTree;
  const std::int32_t threshold = reader->readByte() != 0 ? -1 : 0;
  PayloadClassViewFilterProvider payloadFilter;
  payloadFilter.readFilters(*reader);
  // Stays null unless payload filters ask for a merged copy; the cleanup at the end skips it then.
  CallStackTree* copy = nullptr;
  if (start != nullptr && payloadFilter.list() != nullptr && payloadFilter.list()->count() != 0) {
    CSTMergeVisitor& merge = _viewSource.mergeVisitor();
    SessionLock dead(_session, DEAD_THREADS_LOCK, env);
    armMerge(merge, _viewSource, MODE_RUNNABLE, 0, nullptr, nullptr, false, nullptr);
    merge.provider = &payloadFilter;
    copy = _pool.newNode();
    merge.mergeInto(start, copy);
    // The visitor is shared and outlives this call, while the provider is a local object.
    merge.provider = nullptr;
    start = copy;
  }
  if (start == nullptr) {
    writer->writeByte(0);
  } else if (_cpuMode == CPU_MODE_SAMPLING) {
    AnnotationMap noPayloads{0.75f};
    start->writeView(*writer, threshold, view.openNodesTree, 0, 0, -1, &noPayloads, false, false, false);
  } else {
    start->writeView(*writer, threshold, view.openNodesTree, 0, 0, -1, &view.annotations, false, true, false,
                     &javaViewPayloads());
  }
  if (_cpuMode == CPU_MODE_SAMPLING) {
    writer->writeByte(0);
  } else {
    writeProbeDescriptors(writer, false, nullptr);
  }
  writer->writeByte(_allocRecordingWithCpu ? 1 : 0);
  // Every tree goes back to the pool once and is forgotten by the view, so
  // its destruction releases nothing twice; the selected node pointed into
  // these trees.
  for (CallStackTree** tree : {&copy, &view.mergedTree, &view.levelTree, &view.openNodesTree, &view.deadThreadsTree}) {
    if (*tree != nullptr) (*tree)->recycle(&_pool);
    *tree = nullptr;
  }
  // This only pointed at one of the trees just recycled, so it is cleared and not recycled itself.
  view.viewTree = nullptr;
  _viewSource.selectedNode() = nullptr;
  writeDescriptors(writer);
}

// The visitor works on the session's two method collections. Both callers therefore hold
// DEAD_THREADS_LOCK while they use it.
CSTFindJavaScriptVisitor CpuProfilingSession::scriptMethodFinder() {
  const bool allUrls = _session == nullptr || _session->isAllUrls();
  const bool dynamic = _session != nullptr && _session->getCpuMode() == CPU_MODE_DYNAMIC_INSTRUMENTATION;
  return CSTFindJavaScriptVisitor(_scriptMethods, _newScriptMethods, allUrls, dynamic);
}

void CpuProfilingSession::writeJavaScriptNodes(DataWriter* writer, JNIEnv* env) {
  bool reset = false;
  std::vector<MethodDesc*> found;
  {
    SessionLock lock(_session, DEAD_THREADS_LOCK | THREAD_LOCK, env);
    CSTFindJavaScriptVisitor visitor = scriptMethodFinder();
    for (ThreadData* record : _viewSource.threadRecords()) {
      // Folded records keep no tree in memory: their methods were found
      // when they were folded.
      const CallStackTree* tree = cpuTreeOf(record);
      // The visitor takes nodes that are not const, but the tree can be the shared empty one, so
      // it must not change them.
      if (tree != nullptr) accept(const_cast<CallStackTree*>(tree), visitor);
    }
    reset = _scriptMethodsReset;
    _scriptMethodsReset = false;
    // The swap leaves the pending list empty, so every method is reported once. Together with the
    // cleared reset flag this happens under the locks, and the writing follows outside them.
    found.swap(_newScriptMethods);
  }
  writer->writeBoolean(reset);
  writer->writeInt(static_cast<std::int32_t>(found.size()));
  for (MethodDesc* m : found) writeRawId(*writer, rawId(m));
  writeDescriptors(writer);
}

// Rebuilds the shared view and writes it so that the selected node is reachable, followed by the
// path to that node.
void CpuProfilingSession::writeCallTreeToNode(DataWriter* writer, DataReader* reader, JNIEnv* env) {
  CpuViewData& view = _callTreeViewData;
  bool callSiteGiven = false;
  ThreadData* callSiteThread = nullptr;
  const std::int32_t replaced =
      buildViewTree(_viewSource, *reader, env, view, false, &callSiteGiven, &callSiteThread);
  callTreeViewRebuilt();
  CallStackTree* start = view.viewTree != nullptr ? view.viewTree->findByPath(*reader) : nullptr;
  if (start == nullptr) start = view.viewTree;
  const std::int32_t depth = reader->readInt();
  // Depth 5 limits the view to 5 levels. Depth 10000 means no limit, and 10001 also sets the time
  // threshold to -1.
  if (depth > 10000) view.timeThreshold = -1;
  const std::int32_t maxDepth = depth < 10000 ? depth : -1;
  // The empty answer has the same fields in the same order as the full one: tree, descriptors,
  // allocation flag, replaced count, path length, call-site flag, thread id and mode.
  if (_noCpuData || start == nullptr) {
    writer->writeByte(0);
    writer->writeByte(0);
    writer->writeByte(0);
    writer->writeInt(0);
    writer->writeInt(0);
    writer->writeByte(0);
    writeRawId(*writer, 0);
    writer->writeInt(MODE_ALL_STATES);
    writeDescriptors(writer);
    return;
  }
  if (view.openNodesTree == nullptr) view.openNodesTree = _pool.newNode();
  // This runs before the selection is read, because with view filters it moves the selection into
  // the filtered copy that is written below.
  storeCallTreeView(start);
  std::vector<CallStackTree*> path;
  CallStackTree* selected = _viewSource.selectedNode();
  // The path is added to the open-nodes tree first; writeView compares against that tree, and
  // matching nodes are not cut by the depth limit.
  if (selected != nullptr) copyRootPath(path, selected, view.openNodesTree, &_pool);
  if (_cpuMode == CPU_MODE_SAMPLING) {
    AnnotationMap noPayloads{0.75f};
    _storedCallTreeView->writeView(*writer, view.timeThreshold, view.openNodesTree, 0, 0, maxDepth, &noPayloads,
                                   false, false, false);
    writer->writeByte(0);
  } else {
    _storedCallTreeView->writeView(*writer, view.timeThreshold, view.openNodesTree, 0, 0, maxDepth,
                                   &view.annotations, false, true, false, &javaViewPayloads());
    writeProbeDescriptors(writer, false, nullptr);
  }
  writer->writeByte(_allocRecordingWithCpu ? 1 : 0);
  writer->writeInt(replaced);
  writer->writeInt(static_cast<std::int32_t>(path.size()));
  // The path is sent back to front, with method id and line per level.
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    writeRawId(*writer, rawId((*it)->method));
    // Lines above 32767 turn negative in the cast but keep their 16 bits: 65530 is sent as -6 and
    // becomes 65530 again when read as unsigned.
    writer->writeShort(static_cast<std::int16_t>((*it)->line));
  }
  writer->writeByte(callSiteGiven ? 1 : 0);
  writeRawId(*writer, callSiteThread != nullptr ? rawId(callSiteThread) : 0);
  writer->writeInt(view.threadStateMode);
  writeDescriptors(writer);
}

} // namespace mervolant

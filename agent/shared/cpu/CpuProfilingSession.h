#pragma once

// The CPU part of a session: what CPU profiling keeps for the whole session
// rather than per thread — the thread records, the call tracer's list, the
// session node pool and the dead-threads file into which the trees of ended
// threads are moved — and the session-level commands on them.

#include <cstdint>
#include <string>
#include <vector>

#include <jni.h>

#include "core/FilterList.h"
#include "core/ProfilingSession.h"
#include "cpu/AutoTuning.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/CallTraceEntry.h"
#include "cpu/CpuViewData.h"
#include "cpu/CSTFindJavaScriptVisitor.h"
#include "cpu/DeadThreadsFile.h"
#include "cpu/Hotspot.h"
#include "cpu/LiveCpuViewSource.h"
#include "runtime/OpenHashMap.h"
#include "cpu/MonitorRegistry.h"

namespace mervolant {

class DataReader;
class DataWriter;
class LiveThreadManager;
class MethodDesc;
class SessionSettings;
class ThreadData;

class CpuProfilingSession : public ProfilingSessionPart {
 public:
  // The dead-threads file is created in `tempDirectory`; without it ended
  // threads keep their trees in memory.
  CpuProfilingSession(ProfilingSession* owner, const std::string& tempDirectory);
  ~CpuProfilingSession() override;

  // Command 72: the statistics of every method that has them, then the
  // pending descriptors.
  virtual void writeAllMethodStats(DataWriter* writer, JNIEnv* env);
  // Closes and deletes the dead-threads file under DEAD_THREADS_LOCK, and
  // deletes the probe file.
  void closeTempFiles(JNIEnv* env);

  // Command 65: the call traces with their section positions (under
  // THREAD_LOCK; the list starts anew), then the pending descriptors.
  void writeCallTraces(DataWriter* writer, JNIEnv* env);
  // The thread dumps part of command 74 (under THREAD_LOCK): per record
  // with dumps byte 1, its raw id and the dumps (freed), then byte 0; the
  // pending flag of thread dumps is cleared with them.
  void writeThreadDumps(DataWriter* writer, JNIEnv* env);
  // Command 74 after the optional dump: the thread dumps, the clock, int 0,
  // then the thread infos of command 11.
  void writeThreadData(DataWriter* writer, JNIEnv* env);
  // Command 79: the execution sites of the annotation nodes whose method
  // names begin with the prefixes read, then the pending descriptors.
  void writeExecutionSites(DataWriter* writer, DataReader* reader, JNIEnv* env);
  // Command 75: the object tag of the monitor with the id read, or 0.
  void writeMonitorObjectTag(DataWriter* writer, DataReader* reader, JNIEnv* env);

  // Moves the trees of the threads in `records` that ended more than
  // kFoldAgeMicros before `now` into the dead-threads file (under
  // DEAD_THREADS_LOCK). A folded thread also joins the dead-threads tree of
  // the call-tree view when that view exists and selects it; its trees leave
  // memory and are read back on demand. A record whose trees cannot be
  // written keeps them in memory and is tried again at the next call. With
  // anyAge (the ended threads in memory passed their bound) every ended
  // thread is folded, whatever its age.
  void foldEndedThreads(const std::vector<LiveThreadManager*>& records, std::int64_t now, JNIEnv* env,
                        bool anyAge = false);
  static constexpr std::int64_t kFoldAgeMicros = 10000000;

  // The overhead search of the automatic tuning (with dynamic
  // instrumentation and tuning switched on in the settings), under mask 13:
  // the trees of the threads in memory and, when it was merged for runnable
  // time, the dead-threads tree that stands for the folded threads.
  void findOverheadHotspots(const SessionSettings* settings, JNIEnv* env);
  // The overhead part of the status reply (the caller holds THREAD_LOCK).
  void writeOverheadHotspots(DataWriter* writer) { _overheadHotspots.write(*writer); }

  // Command 9: the subtree of the stored call-tree view at the path read
  // (int maxDepth, int perMille, path), or byte 0, byte 0 when there is no
  // such node; then the view's thread-state mode.
  void writeSubTree(DataWriter* writer, DataReader* reader);
  // Command 41: builds the call-tree view from the request read, stores the
  // subtree at the path and writes it with the path to the selected node.
  void writeCallTreeToNode(DataWriter* writer, DataReader* reader, JNIEnv* env);

  // Command 42: builds the call-tree view, stores the subtree at the path
  // and writes its hot spots with their backtraces, the closing record and
  // the total time.
  void writeHotspotList(DataWriter* writer, DataReader* reader, JNIEnv* env);
  // Command 10: the view of the node at the path in the backtrace of a hot
  // spot of the last list (built on first use), or byte 0; nothing for an
  // empty path.
  void writeHotspotBacktrace(DataWriter* writer, DataReader* reader);

  // The call-tree view's trees were rebuilt: what pointed into the old ones
  // (the stored view unless it is the filtered copy, the sources of hot
  // spots whose backtraces are not built yet) is forgotten.
  void callTreeViewRebuilt();

  // Command 50: builds the call-tree view from the request read into a
  // transient view, writes the subtree at the path (through the payload
  // class filter read when it has entries) and frees the transient trees.
  void writeCallTree(DataWriter* writer, DataReader* reader, JNIEnv* env);
  // Command 102: the reset flag and the script-split methods found in the
  // threads' trees since the last report, then the pending descriptors.
  void writeJavaScriptNodes(DataWriter* writer, JNIEnv* env);

  // Command 11 (under THREAD_LOCK): per thread record not excluded that has
  // a thread info byte 1 and the info (its state history then starts
  // anew), byte 0, the sampler's bookmarks (cleared), the pending
  // descriptors.
  void writeThreadInfos(DataWriter* writer, JNIEnv* env);

  // Commands 108 and 109: the quick info of a node of the stored call-tree
  // view or of the stored payload view.
  void writeCallTreeQuickInfo(DataWriter* writer, DataReader* reader);
  void writePayloadQuickInfo(DataWriter* writer, DataReader* reader);

  // Probe data of the Java half's probe handler. Command 85: the probe's
  // events (the name, byte 1 and the Java half's event data with the call
  // tree of the events, or byte 0), then the pending descriptors.
  void writeProbeEvents(DataWriter* writer, DataReader* reader, JNIEnv* env);
  // Command 86: byte 1 and the probe telemetry, or byte 0.
  void writeProbeTelemetryData(DataWriter* writer, JNIEnv* env);
  // Command 92: the tag of a probe's control object (string, int read).
  void writeControlObjectTag(DataWriter* writer, DataReader* reader, JNIEnv* env);
  // Command 111: the probe descriptors of the ids read (int n, n ints).
  void writeRequestedProbeDescriptors(DataWriter* writer, DataReader* reader, JNIEnv* env);
  // Command 114: the complexity data, or byte 0.
  void writeComplexityData(DataWriter* writer, JNIEnv* env);
  // The probe temporary file ("mvd…", kept for the session) exists and is
  // empty; false (after its console message) when it cannot be named,
  // opened or emptied: the Java half is then not asked.
  bool createProbeTempFile(JNIEnv* env);
  // Byte 1 and the probe file's bytes, or byte 0 when it is empty or cannot
  // be read.
  void streamProbeFile(DataWriter* writer);
  // The probe descriptors that end a view: the bytes the Java half wrote into
  // the probe file (they read on their own, byte 0 being none), or byte 0.
  void writeProbeDescriptors(DataWriter* writer, bool all, jintArray ids);

  // Payload views. Command 57: the payload hot spots of the payload view
  // built from the request, then the pending descriptors.
  void writePayloadHotspotView(DataWriter* writer, DataReader* reader, JNIEnv* env);
  // Command 105: the payload tree of the payload view with the times and
  // counts the Java half gives its nodes.
  void writePayloadTree(DataWriter* writer, DataReader* reader, JNIEnv* env);
  // Command 106: the subtree of the stored payload view at the path read.
  void writePayloadSubTree(DataWriter* writer, DataReader* reader, JNIEnv* env);

  // The monitors in use now and the monitor periods still open, for the
  // next snapshot section: per-thread JVMTI queries under THREAD_LOCK, which
  // the save calls while it holds none of its section locks.
  void collectSnapshotMonitors(JNIEnv* env);
  // Items 2 to 13 of the CPU section of a snapshot (after the probe
  // metadata): the flags, the CPU mode, every thread record with its data
  // (folded records read back from the dead-threads file for it), the
  // monitor data collected last and the call trace. Holds mask 12 for the
  // records and the call trace; the monitor parts take their own locks.
  void writeSnapshotSection(DataWriter* writer, JNIEnv* env);

  // The tree a reader takes for a thread record: the shared empty tree
  // while its reset is pending, else its CPU tree.
  static const CallStackTree* cpuTreeOf(const ThreadData* record);

  std::vector<CallTraceEntry>* _callTraces = nullptr;  // owned; null until the tracer first starts
  std::vector<ThreadData*> _threads;                   // owned
  bool _noCpuData = true;
  bool _allocRecordingWithCpu = false;
  std::int32_t _cpuMode = 0;
  DeadThreadsFile _deadThreads;  // guarded by DEAD_THREADS_LOCK
  // The ids of the ended threads folded into the dead threads (guarded by
  // DEAD_THREADS_LOCK).
  IntHashSet _foldedThreads{0.75f};
  CallStackTreePool _pool;
  // The monitor registry, thresholds, kept and collected events and the
  // monitor tree, guarded by the owner's lock set.
  MonitorState _monitors;
  CpuViewData _callTreeViewData;
  OverheadHotspots _overheadHotspots;
  LiveCpuViewSource _viewSource{*this};
  // The subtree of the call-tree view that commands 41 and 42 stored, or
  // their filtered copy of it (owned, in _filteredCallTreeView).
  CallStackTree* _storedCallTreeView = nullptr;
  CallStackTree* _filteredCallTreeView = nullptr;
  // The hot spots of the last command 42 by method, and spare records.
  HotspotMap _hotspots{0.75f};
  Hotspot* _hotspotFreeList = nullptr;
  // The payload views: their view data, the subtree that commands 57 and
  // 105 stored (or the copy filtered by the payload filter, owned), and the
  // payload class view filter the requests send.
  CpuViewData _payloadViewData;
  CallStackTree* _storedPayloadView = nullptr;
  CallStackTree* _filteredPayloadView = nullptr;
  PayloadClassViewFilterProvider _payloadFilter;
  // The probe file; its path as UTF-16LE bytes behind a global reference.
  std::string _probeFileName;
  jbyteArray _probeFileNameBytes = nullptr;

  // The script-split methods found so far, those not reported yet by
  // command 102, and whether the recorded data was reset since (all under
  // DEAD_THREADS_LOCK and THREAD_LOCK; the fold of ended threads adds to
  // them under DEAD_THREADS_LOCK, which every other user holds too).
  ulib::open_hash_set<const MethodDesc*> _scriptMethods;
  std::vector<MethodDesc*> _newScriptMethods;
  bool _scriptMethodsReset = false;

 private:
  void writeDescriptors(DataWriter* writer);
  // The search for script-split methods with data that adds to the sets
  // above, with the session's URL and CPU-mode settings.
  CSTFindJavaScriptVisitor scriptMethodFinder();
  void storeCallTreeView(CallStackTree* node);
  // Reads the payload class view filter and makes node (or its copy merged
  // through that filter) the stored payload view.
  void storePayloadView(DataReader* reader, CallStackTree* node);
  // Builds the payload view from the request and answers the node at the
  // path read (the view tree when there is none).
  CallStackTree* buildPayloadView(DataReader* reader, JNIEnv* env);
};

// The probe and payload-view commands of the CPU part (57, 85, 86, 92, 105,
// 106, 108, 109, 111, 114).
void handleProbeCommand(CpuProfilingSession& cpu, int command, DataWriter* writer, DataReader* reader, JNIEnv* env);

// The zeroed tree that stands for a thread whose reset is pending.
const CallStackTree* emptyCallTree();
// The zeroed node that stands for a call path that was not recorded; the
// monitor tree maps it to its "unrecorded" node.
const CallStackTree* unrecordedNode();

} // namespace mervolant

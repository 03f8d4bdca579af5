#pragma once

// The CPU section of a snapshot: after the Java half's probe metadata, the
// no-CPU-data and allocation-with-CPU flags, the CPU mode, the thread records
// with their call trees, the monitor events and records, the call trace,
// the monitor thresholds and the monitor tree. Written by the agent in the
// current version, read back in the front end for every version, where the
// thread trees are also merged into one CPU tree.

#include <cstdint>
#include <deque>
#include <vector>

#include <jni.h>

#include "cpu/CallStackTreePool.h"
#include "cpu/CallTraceEntry.h"
#include "cpu/CpuViewData.h"
#include "cpu/MonitorRecord.h"
#include "runtime/OpenHashMap.h"

namespace mervolant {

class CallStackTree;
class DataReader;
class DataWriter;
class MethodDesc;
class ThreadData;

// What the section holds. Written from the CPU part's records; read into a
// front-end session, which then owns the thread records and the trees.
class MonitorState;
class CpuViewSource;
class DeadThreadsFile;

class CpuSnapshotData {
 public:
  CpuSnapshotData();
  ~CpuSnapshotData();
  CpuSnapshotData(const CpuSnapshotData&) = delete;
  CpuSnapshotData& operator=(const CpuSnapshotData&) = delete;

  bool noCpuData = true;
  bool allocRecordingWithCpu = false;
  std::int32_t cpuMode = 1;
  std::vector<ThreadData*> threads;  // owned when read
  bool ownsThreads = false;
  bool hasCallTraces = false;
  std::vector<CallTraceEntry> callTraces;
  std::int32_t blockedThreshold = 0;
  std::int32_t waitingThreshold = 0;
  CallStackTreePool monitorTreePool;
  CallStackTree* monitorTree;  // owned
  // Monitor data read from a section (a deque keeps the events in place, so
  // the reader can patch their id references later).
  std::deque<MonitorEvent> keptMonitorEvents;
  std::deque<MonitorEvent> currentMonitorEvents;
  std::deque<MonitorEvent> pendingMonitorEvents;
  std::vector<MonitorRecord*> monitorRecords;  // owned
  // When set, the section is written from the live monitor data instead
  // (its events, records, thresholds and monitor tree).
  MonitorState* liveMonitors = nullptr;
  // When set, the records whose trees were folded into the dead-threads file
  // are read back from it for their record and freed again after it.
  CpuViewSource* foldedSource = nullptr;
  // When set, the reader moves each thread's trees into this file once they
  // are merged (a record whose trees cannot be written keeps them).
  DeadThreadsFile* spillFile = nullptr;
  // When set, the script-split methods with data in the read threads' trees
  // (from version 33) are added here as command 102 finds them.
  ulib::open_hash_set<const MethodDesc*>* scriptMethods = nullptr;
  std::vector<MethodDesc*>* newScriptMethods = nullptr;
  CallStackTreePool pool;
  CpuViewData callTreeViewData;
  // Session values the merge of a read section uses.
  bool allUrls = true;
  std::int64_t sessionStartTime = 0;
};

// Items 2 to 13 (the container writes the magic and the probe metadata
// before them).
void writeCpuSnapshotSection(CpuSnapshotData& data, DataWriter& writer);

// Items 1 to 13 of a section of `version`. With metadataOnly only the
// metadata is read (from version 36), or nothing above 10000. The metadata
// goes to the Java half (putMetaData) when there is an environment.
void readCpuSnapshotSection(CpuSnapshotData* data, DataReader& reader, std::int32_t version, bool metadataOnly,
                            JNIEnv* env, jobject collector);

} // namespace mervolant

#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "cpu/CallStackTreePool.h"
#include "cpu/RelaxedValue.h"
#include "cpu/TimingStatistics.h"

namespace mervolant {

class CallStackTree;
class DataReader;
class DataWriter;
class FileDataReader;
class MethodDesc;
class ThreadData;

// One level of a call path: the method and the line in it.
struct FrameRecord {
  MethodDesc* method;
  std::uint16_t line;
};

// The call path of `node` up to and including its root, innermost level first.
std::vector<FrameRecord> callPathOf(const CallStackTree* node);

// The description of a thread, owned by its ThreadData.
class ThreadInfo {
 public:
  // Own copies of the three texts (null stays null); thread id 0, end time
  // -1 (alive), no history, no creator.
  ThreadInfo(ThreadData* owner, const char* name, const char* group, const char* parentGroup,
             std::int64_t startTime);
  ~ThreadInfo();
  ThreadInfo(const ThreadInfo&) = delete;
  ThreadInfo& operator=(const ThreadInfo&) = delete;

  // Replaces the name by a copy of `text` (null allowed).
  void setName(const char* text);
  // The creator, and the call path of `node` from it to the root.
  void setCreationStack(ThreadData* creatorRecord, const CallStackTree* node);

  // The thread-info record; start and end times are written no earlier than
  // sessionStartTime. With clearHistory the state history is emptied after
  // it was written (the thread-info command sends it once).
  void write(DataWriter& writer, bool clearHistory, std::int64_t sessionStartTime);
  // Reads a thread-info record of the given version into this record.
  void read(DataReader& reader, int version);

  ThreadData* owner;
  char* name = nullptr;         // malloc'd
  char* group = nullptr;        // malloc'd
  char* parentGroup = nullptr;  // malloc'd
  std::int64_t threadId = 0;
  std::int64_t startTime;
  std::int64_t endTime = -1;
  std::vector<std::uint8_t> historyStates;  // ThreadStateCode of each change
  std::vector<std::uint32_t> historyTimes;  // time of each change in 10 ms units
  ThreadData* creator = nullptr;
  std::vector<FrameRecord> creationStack;  // innermost level first
};

// One thread-dump sample of a thread.
struct ThreadDumpEntry {
  std::int64_t time;
  std::int32_t state;                 // ThreadStateCode
  std::vector<FrameRecord>* frames;   // owned
};

// The recorded data of one thread: its description, its CPU and probe-event
// call trees, its own thread-state totals, its node pool and its thread
// dumps. The live agent extends it (the thread manager); a snapshot read in
// the front end holds plain records.
//
// The trees are changed by the thread itself (see CallStackTree for the
// publication rule); flags and values that other threads read are atomic.
class ThreadData {
 public:
  // Both roots from the record's own pool, zeroed; no description.
  ThreadData();
  virtual ~ThreadData();
  ThreadData(const ThreadData&) = delete;
  ThreadData& operator=(const ThreadData&) = delete;

  // Fields 1 to 9 of the thread-data record with `cpuTree` as the CPU tree
  // (the thread manager chooses it: the root, a copy with the running frame,
  // or the empty tree while a reset is pending).
  void writeThreadData(DataWriter& writer, const CallStackTree* cpuTree, std::int64_t sessionStartTime);
  // The dump list; with freeDumps the frames and the list are freed after.
  void writeThreadDumps(DataWriter& writer, bool freeDumps);
  // Reads a thread-data record of the given version into this record, which
  // gets a new description.
  void read(DataReader& reader, int version);
  // Byte 1, "name [group]" ("main [main]" without a description), and the
  // thread's own timing record.
  void writeNameAndStatistics(DataWriter& writer) const;

  ThreadInfo* _threadInfo = nullptr;
  CallStackTree* _cpuRoot = nullptr;
  CallStackTree* _probeEventRoot = nullptr;  // null once moved to the dead-threads file
  std::atomic<bool> _resetPending{false};
  std::atomic<bool> _excluded{false};
  RelaxedValue<std::int64_t> _cpuTime{-1};
  TimingStatistics _timing;
  CallStackTreePool _pool;
  std::int64_t _deadFileOffset = -1;
  std::vector<ThreadDumpEntry> _threadDumps;

 private:
  void freeThreadDumps();
};

// Reads a thread's trees back from the dead-threads file at the record's
// offset. A failed seek prints "ERROR: could not seek dead threads temp
// file" and leaves an empty CPU root.
void readDeadThreadData(ThreadData* data, FileDataReader& reader);

// Gives the record a fresh, empty CPU root (the old tree goes to its pool).
void renewCpuRoot(ThreadData* data);
// The trees of a dead-threads record from the reader's position into the
// record's fresh CPU root (renewCpuRoot) and a fresh probe-event root.
void readDeadThreadTrees(ThreadData* data, DataReader& reader);

// The trees of an ended thread as the dead-threads file keeps them: the CPU
// tree (mask 126), then the probe-event tree (mask 114) or byte 0.
void writeDeadThreadData(const ThreadData* data, DataWriter& writer);

} // namespace mervolant

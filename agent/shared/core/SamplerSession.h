#pragma once

// The sampler part of a session: VM telemetry as rows of values over time
// (thirteen fixed series and three lists of columns registered by the Java
// half), bookmarks and pending column updates, and their one stream format
// (the reply of command 22 and the sampler section of snapshots).

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <jni.h>

#include "core/ProfilingSession.h"

namespace mervolant {

class DataWriter;
class DataReader;

// A column the Java half registered.
struct TelemetryColumn {
  std::int32_t id = 0;
  std::string name;
  std::int64_t value = 0;
};

// A pending update of a column: name and text may be absent.
struct TelemetryDescription {
  bool hasName = false;
  std::string name;
  std::int32_t value = 0;
  bool hasText = false;
  std::string text;

  void write(DataWriter* writer) const;
  void read(DataReader* reader);
};

struct TelemetryBookmark {
  std::int64_t time = 0;  // microseconds
  std::string text;
};

// The fixed series, in the order of every row.
enum FixedSeries : int {
  SERIES_TIME = 0,               // the microsecond clock / 10000
  SERIES_UNFILTERED_CLASSES = 1,
  SERIES_FILTERED_CLASSES = 2,
  SERIES_LIVE_OBJECTS = 3,
  SERIES_LIVE_ARRAYS = 4,
  SERIES_MEMORY1_KB = 5,
  SERIES_MEMORY2_KB = 6,
  SERIES_RUNNABLE = 7,
  SERIES_WAITING = 8,
  SERIES_BLOCKED = 9,
  SERIES_NET_IO = 10,
  SERIES_FREED = 11,
  SERIES_ALLOCATED = 12,
  FIXED_SERIES_COUNT = 13,
};

// "No value" in a list-2 or list-3 series.
constexpr std::int64_t kNoTelemetryValue = INT64_MIN;

// Column-registration kinds of list 2 and list 3; any other kind is list 1.
constexpr std::int32_t kColumnKindList2 = 11;
constexpr std::int32_t kColumnKindList3 = 12;

// The values of one row besides those read from process-wide counters.
struct TelemetryRowInput {
  std::int64_t nowMicros = 0;
  std::int32_t unfilteredClasses = 0;
  std::int32_t filteredClasses = 0;
  std::int32_t liveObjects = 0;
  std::int32_t liveArrays = 0;
  std::int64_t memory1 = 0;  // bytes
  std::int64_t memory2 = 0;  // bytes
  std::int32_t stateCounts[4] = {0, 0, 0, 0};  // runnable, waiting, blocked, net I/O
  std::int32_t freed = 0;
  std::int32_t allocated = 0;
  const std::int64_t* values1 = nullptr;
  int count1 = 0;
  const std::int64_t* values2 = nullptr;
  int count2 = 0;
  const std::int64_t* values3 = nullptr;
  int count3 = 0;
};

// Process-wide counters that allocation recording keeps for the telemetry:
// live non-array objects and live arrays, and objects freed and allocations
// recorded since the previous row (taken and reset by each row).
extern std::atomic<std::int32_t> gTelemetryLiveObjects;
extern std::atomic<std::int32_t> gTelemetryLiveArrays;
extern std::atomic<std::int32_t> gTelemetryFreedObjects;
extern std::atomic<std::int32_t> gTelemetryAllocations;

class SamplerSession : public ProfilingSessionPart {
 public:
  explicit SamplerSession(ProfilingSession* session);
  ~SamplerSession() override;

  // The telemetry format; the caller holds THREAD_LOCK where it is shared.
  void write(DataWriter* writer, bool withColumnLists) const;
  void writeBookmarks(DataWriter* writer, bool clear);
  // Reads a snapshot section of the given version into an empty part.
  void read(DataReader* reader, std::int32_t version);

  // Command 22: under THREAD_LOCK the data is written into memory (column
  // lists while they are not sent yet) and emptied; the bytes go to the
  // writer after the lock is released.
  void writeAndClear(DataWriter* writer, JNIEnv* env);

  // Appends one row (caller holds THREAD_LOCK): fixed series from the input,
  // column values padded with 0 (list 1) or "no value" (lists 2 and 3);
  // values beyond the columns are ignored.
  void appendRow(const TelemetryRowInput& row);
  // Keeps at most one pending update per name, the later one; updates
  // without a name are dropped.
  void addUpdate(TelemetryDescription update);
  // Column registration (caller holds THREAD_LOCK): kind 11 list 2, kind 12
  // list 3, else list 1; the list's series are re-created for the existing
  // rows and the column lists are sent again.
  void initDescriptions(std::vector<TelemetryColumn> columns, std::int32_t kind);
  // Empties every series (columns stay) and sends the column lists again.
  void resetData();
  void addBookmark(std::int64_t timeMicros, const char* text);

  std::size_t rowCount() const { return _fixed[SERIES_TIME].size(); }

  std::vector<std::int32_t> _fixed[FIXED_SERIES_COUNT];
  std::vector<TelemetryColumn> _columns[3];
  std::vector<std::vector<std::int32_t>> _series1;
  std::vector<std::vector<std::int64_t>> _series2;
  std::vector<std::vector<std::int64_t>> _series3;
  bool _descriptionsSent = false;
  std::vector<TelemetryBookmark> _bookmarks;
  std::vector<TelemetryDescription> _updates;
  std::int64_t _columnStamp = -1;

 private:
  void clearSeries();
  void writeBookmarkItems(DataWriter* writer) const;
};

// The periodic work of the n-th (from 1) Sampler.doSampling call.
struct SamplingSchedule {
  bool tuneOverhead;     // on calls 30 and 120 and every multiple of 300
  bool foldDeadThreads;  // every multiple of 3600, or every call when testing
};
SamplingSchedule samplingScheduleFor(std::int64_t callNumber, bool testDeadTree);

// The sampling interval in milliseconds: values of 0 or below are 1.
std::int32_t effectiveSamplingInterval(std::int32_t intervalMs);
// Ticks per 200 ms for an interval: max(1, 200 / interval).
std::int32_t ticksPer200Ms(std::int32_t intervalMs);

} // namespace mervolant

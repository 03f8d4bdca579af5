#pragma once

// Method statistics: while they are recorded, every completed call of a method
// adds its runnable, waiting, blocked and net-I/O durations and their total
// to a histogram of 23 buckets and to the method's extremes. A full table
// doubles its bucket width and folds the buckets into the wider ones, so the
// histogram follows the method's range of durations without growing.
//
// Calls are recorded without a lock by the threads that leave the frames:
// counts and extremes are relaxed atomics, a bucket is claimed by a
// compare-and-swap of its key, and a widening (under THREAD_LOCK) first
// closes the table to recorders and waits for the ones inside to leave, so
// no count is lost while the buckets move.

#include <atomic>
#include <cstdint>

#include <jni.h>

namespace mervolant {

class DataReader;
class DataWriter;
class MethodDesc;
class ProfilingSession;

constexpr int kMethodStatsBuckets = 23;
constexpr std::uint32_t kMethodStatsInitialWidth = 50;
constexpr std::uint32_t kMethodStatsEmptyKey = 1;
constexpr std::uint32_t kMethodStatsNoMinimum = 123456789;

// Columns of a bucket after its key.
enum MethodStatsColumn : int {
  STATS_RUNNABLE = 0,
  STATS_WAITING = 1,
  STATS_BLOCKED = 2,
  STATS_NET_IO = 3,
  STATS_TOTAL = 4,
  STATS_COLUMNS = 5,
};

struct MethodStatsBucket {
  std::atomic<std::uint32_t> key{kMethodStatsEmptyKey};
  std::atomic<std::uint32_t> counts[STATS_COLUMNS] = {};
};

struct MethodStatsTable {
  MethodStatsBucket buckets[kMethodStatsBuckets];
};

struct MethodStatsExtreme {
  std::atomic<std::uint64_t> sum{0};
  std::atomic<std::uint32_t> minimum{kMethodStatsNoMinimum};
  std::atomic<std::uint32_t> maximum{0};
};

struct MethodStatsExtremes {
  MethodStatsExtreme values[STATS_COLUMNS];
};

// The statistics of one method record. The bucket width only ever doubles
// (and returns to 50 on a reset); the table and extremes are allocated at the
// method's first recorded call and kept until the method goes.
class MethodStats {
 public:
  MethodStats() = default;
  ~MethodStats();
  MethodStats(const MethodStats&) = delete;
  MethodStats& operator=(const MethodStats&) = delete;

  std::uint32_t width() const { return _width.load(std::memory_order_acquire); }
  MethodStatsTable* table() const { return _table.load(std::memory_order_acquire); }
  MethodStatsExtremes* extremes() const { return _extremes.load(std::memory_order_acquire); }

  // Adds one call's four state times; `lockSession` serialises the
  // allocation and the widening (THREAD_LOCK). With `strict` the whole update
  // runs under that lock.
  void record(const std::uint32_t times[4], ProfilingSession* lockSession, JNIEnv* env, bool strict);
  // Width 50, the table cleared, the extremes reset (the allocations stay).
  void reset();
  // Doubles the width and folds the buckets, unless the width is no longer
  // `fromWidth` (another recorder widened first).
  void widen(std::uint32_t fromWidth);

  void write(DataWriter& writer) const;
  void read(DataReader& reader, int version);

 private:
  bool tryRecord(const std::uint32_t times[4]);
  // Waits until no widening runs, then adds `add` to the users (1 for a
  // recorder, kWidening for a widening).
  void enterTable(std::uint32_t add);
  void allocate();

  static constexpr std::uint32_t kWidening = 0x80000000u;

  std::atomic<std::uint32_t> _width{kMethodStatsInitialWidth};
  std::atomic<MethodStatsTable*> _table{nullptr};
  std::atomic<MethodStatsExtremes*> _extremes{nullptr};
  // Recorders inside the table, with kWidening set while a widening runs.
  std::atomic<std::uint32_t> _users{0};
};

void clearMethodStatsTable(MethodStatsTable* table);
void resetMethodStatsExtremes(MethodStatsExtremes* extremes);
// The bucket of `value` at width `width` (an empty bucket gets its key), or
// null when the table is full.
MethodStatsBucket* findMethodStatsBucket(MethodStatsTable* table, std::uint32_t width, std::uint32_t value);
void widenMethodStatsBuckets(MethodDesc* method);

// Records one call of `method` unless the method is filtered, ignored, of an
// agent class (without "sample-agent") or has no class.
void recordMethodStats(JNIEnv* env, ProfilingSession* session, MethodDesc* method, const std::uint32_t times[4]);
// Resets the statistics of every method of the session's class part (under
// CLASS_LOCK).
void resetAllMethodStats(ProfilingSession* session, JNIEnv* env);

} // namespace mervolant

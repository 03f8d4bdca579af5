#include "core/MethodStats.h"

#include <thread>

#include "core/AgentOptions.h"
#include "core/ClassProfilingSession.h"
#include "core/LockMask.h"
#include "core/MethodDesc.h"
#include "core/ProfilingSession.h"
#include "core/SessionLock.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/FatalAssert.h"

namespace mervolant {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The widening's scratch table, used only under THREAD_LOCK. Never destroyed:
// recorders may run while the process ends.
MethodStatsTable& scratchTable() {
  static MethodStatsTable* table = new MethodStatsTable();
  return *table;
}

void addCount(std::atomic<std::uint32_t>& counter, std::uint32_t n) { counter.fetch_add(n, kRelaxed); }

void recordExtreme(MethodStatsExtreme& e, std::uint32_t x) {
  std::uint32_t seen = e.minimum.load(kRelaxed);
  while ((seen == kMethodStatsNoMinimum || seen > x) && !e.minimum.compare_exchange_weak(seen, x, kRelaxed)) {
  }
  seen = e.maximum.load(kRelaxed);
  while (seen < x && !e.maximum.compare_exchange_weak(seen, x, kRelaxed)) {
  }
  e.sum.fetch_add(x, kRelaxed);
}

} // namespace

void clearMethodStatsTable(MethodStatsTable* table) {
  for (MethodStatsBucket& b : table->buckets) {
    b.key.store(kMethodStatsEmptyKey, kRelaxed);
    for (auto& c : b.counts) c.store(0, kRelaxed);
  }
}

void resetMethodStatsExtremes(MethodStatsExtremes* extremes) {
  for (MethodStatsExtreme& e : extremes->values) {
    e.sum.store(0, kRelaxed);
    e.minimum.store(kMethodStatsNoMinimum, kRelaxed);
    e.maximum.store(0, kRelaxed);
  }
}

MethodStatsBucket* findMethodStatsBucket(MethodStatsTable* table, std::uint32_t width, std::uint32_t value) {
  std::uint32_t key = (value / width) * width;
  std::uint32_t h1 = (((key >> 8) ^ key) >> 12) ^ key;
  std::uint32_t h = (((h1 >> 3) ^ h1) >> 4) ^ h1;
  const int start = static_cast<int>(h % kMethodStatsBuckets);
  const int step = static_cast<int>(h % 21) + 1;
  int index = start;
  do {
    MethodStatsBucket& b = table->buckets[index];
    std::uint32_t seen = b.key.load(kRelaxed);
    // An empty bucket is claimed; a recorder that lost the race to another
    // key goes on probing.
    if (seen == kMethodStatsEmptyKey && b.key.compare_exchange_strong(seen, key, kRelaxed)) return &b;
    if (seen == key) return &b;
    index -= step;
    if (index < 0) index += kMethodStatsBuckets;
  } while (index != start);
  return nullptr;
}

MethodStats::~MethodStats() {
  delete _table.load(kRelaxed);
  delete _extremes.load(kRelaxed);
}

void MethodStats::allocate() {
  // Safe without the caller's lock too: the first allocation wins.
  auto* extremes = new MethodStatsExtremes();
  MethodStatsExtremes* noExtremes = nullptr;
  if (!_extremes.compare_exchange_strong(noExtremes, extremes, std::memory_order_acq_rel)) delete extremes;
  // The table is published last: recorders check it alone.
  auto* table = new MethodStatsTable();
  MethodStatsTable* noTable = nullptr;
  if (!_table.compare_exchange_strong(noTable, table, std::memory_order_acq_rel)) delete table;
}

void MethodStats::enterTable(std::uint32_t add) {
  std::uint32_t users = _users.load(kRelaxed);
  for (;;) {
    if ((users & kWidening) != 0) {
      std::this_thread::yield();
      users = _users.load(kRelaxed);
    } else if (_users.compare_exchange_weak(users, users + add, std::memory_order_acquire, kRelaxed)) {
      return;
    }
  }
}

bool MethodStats::tryRecord(const std::uint32_t t[4]) {
  enterTable(1);

  MethodStatsTable* table = _table.load(std::memory_order_acquire);
  const std::uint32_t width = _width.load(kRelaxed);
  const std::uint32_t total = t[0] + t[1] + t[2] + t[3];
  const std::uint32_t values[STATS_COLUMNS] = {t[0], t[1], t[2], t[3], total};
  MethodStatsBucket* buckets[STATS_COLUMNS];
  bool complete = true;
  for (int i = 0; i < STATS_COLUMNS && complete; ++i) {
    buckets[i] = findMethodStatsBucket(table, width, values[i]);
    complete = buckets[i] != nullptr;
  }
  if (complete) {
    MethodStatsExtremes* extremes = _extremes.load(std::memory_order_acquire);
    for (int i = 0; i < STATS_COLUMNS; ++i) recordExtreme(extremes->values[i], values[i]);
    for (int i = 0; i < STATS_COLUMNS; ++i) addCount(buckets[i]->counts[i], 1);
  }
  _users.fetch_sub(1, std::memory_order_release);
  return complete;
}

void MethodStats::record(const std::uint32_t t[4], ProfilingSession* lockSession, JNIEnv* env, bool strict) {
  if (strict) {
    SessionLock hold(lockSession, THREAD_LOCK, env);
    if (table() == nullptr) allocate();
    while (!tryRecord(t)) widen(width());
    return;
  }
  if (table() == nullptr) {
    SessionLock hold(lockSession, THREAD_LOCK, env);
    if (table() == nullptr) allocate();
  }
  for (;;) {
    std::uint32_t width = _width.load(kRelaxed);
    if (tryRecord(t)) return;
    SessionLock hold(lockSession, THREAD_LOCK, env);
    widen(width);
  }
}

void MethodStats::widen(std::uint32_t fromWidth) {
  MethodStatsTable* table = _table.load(std::memory_order_acquire);
  if (table == nullptr) return;
  // One widening at a time, also where the session takes no locks.
  enterTable(kWidening);
  while ((_users.load(std::memory_order_acquire) & ~kWidening) != 0) std::this_thread::yield();
  if (_width.load(kRelaxed) != fromWidth) {
    // Another recorder widened the table meanwhile.
    _users.fetch_and(~kWidening, std::memory_order_release);
    return;
  }

  MethodStatsTable& scratch = scratchTable();
  clearMethodStatsTable(&scratch);
  const std::uint32_t width = _width.load(kRelaxed) * 2;
  for (MethodStatsBucket& old : table->buckets) {
    std::uint32_t key = old.key.load(kRelaxed);
    if (key == kMethodStatsEmptyKey) continue;
    MethodStatsBucket* newEntry = findMethodStatsBucket(&scratch, width, key);
    MV_ASSERT_NOT_NULL(newEntry);
    for (int i = 0; i < STATS_COLUMNS; ++i) addCount(newEntry->counts[i], old.counts[i].load(kRelaxed));
  }
  for (int n = 0; n < kMethodStatsBuckets; ++n) {
    table->buckets[n].key.store(scratch.buckets[n].key.load(kRelaxed), kRelaxed);
    for (int i = 0; i < STATS_COLUMNS; ++i) {
      table->buckets[n].counts[i].store(scratch.buckets[n].counts[i].load(kRelaxed), kRelaxed);
    }
  }
  _width.store(width, kRelaxed);
  _users.fetch_and(~kWidening, std::memory_order_release);
}

void MethodStats::reset() {
  _width.store(kMethodStatsInitialWidth, kRelaxed);
  if (MethodStatsTable* table = this->table()) clearMethodStatsTable(table);
  if (MethodStatsExtremes* extremes = this->extremes()) resetMethodStatsExtremes(extremes);
}

void MethodStats::write(DataWriter& w) const {
  MethodStatsTable* table = this->table();
  if (table == nullptr) {
    w.writeInt(0);
    return;
  }
  w.writeInt(static_cast<std::int32_t>(width()));
  for (const MethodStatsBucket& b : table->buckets) {
    w.writeInt(static_cast<std::int32_t>(b.key.load(kRelaxed)));
    for (const auto& c : b.counts) w.writeInt(static_cast<std::int32_t>(c.load(kRelaxed)));
  }
  for (const MethodStatsExtreme& e : extremes()->values) {
    std::uint32_t minimum = e.minimum.load(kRelaxed);
    w.writeLong(static_cast<std::int64_t>(e.sum.load(kRelaxed)));
    w.writeInt(minimum == kMethodStatsNoMinimum ? 0 : static_cast<std::int32_t>(minimum));
    w.writeInt(static_cast<std::int32_t>(e.maximum.load(kRelaxed)));
  }
}

void MethodStats::read(DataReader& r, int version) {
  if (version < 23) return;
  std::int32_t width = r.readInt();
  if (width == 0 || r.isFailed()) return;
  _width.store(static_cast<std::uint32_t>(width), kRelaxed);
  if (table() == nullptr) allocate();
  MethodStatsTable* table = this->table();
  auto next = [&r]() -> std::uint32_t {
    std::int32_t v = r.readInt();
    return r.isFailed() ? 0 : static_cast<std::uint32_t>(v);
  };
  for (MethodStatsBucket& b : table->buckets) {
    b.key.store(next(), kRelaxed);
    for (auto& c : b.counts) c.store(next(), kRelaxed);
  }
  for (MethodStatsExtreme& e : extremes()->values) {
    std::uint64_t high = next();
    std::uint64_t low = next();
    e.sum.store((high << 32) | low, kRelaxed);
    e.minimum.store(next(), kRelaxed);
    e.maximum.store(next(), kRelaxed);
  }
}

void widenMethodStatsBuckets(MethodDesc* method) { method->_stats.widen(method->_stats.width()); }

void recordMethodStats(JNIEnv* env, ProfilingSession* session, MethodDesc* method, const std::uint32_t times[4]) {
  // Agent classes (without "sample-agent"), ignored methods and methods
  // without class answer nonzero too; class kinds 80 and 81 answer 0.
  if (method == nullptr || method->getFilterState(true, false, false, false) != 0) return;
  method->_stats.record(times, session, env, gAgentOptions.strictMethodStats);
}

void resetAllMethodStats(ProfilingSession* session, JNIEnv* env) {
  if (session == nullptr || session->_classSession == nullptr) return;
  SessionLock hold(session, CLASS_LOCK, env);
  for (MethodDesc* method : session->_classSession->methods()) method->_stats.reset();
}

void writeMethodStats(DataWriter& writer, const MethodDesc* method) { method->_stats.write(writer); }

void readMethodStats(DataReader& reader, MethodDesc* method, int version) { method->_stats.read(reader, version); }

} // namespace mervolant

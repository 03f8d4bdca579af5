#pragma once

// The monitor registry of the live CPU part: one MonitorRecord per Java
// monitor object under the object's tag, the duration thresholds, the kept
// monitor events and the monitor tree (the call paths at which monitor
// periods started).
//
// Concurrency rule of the registry: the table has a fixed number of buckets
// and entries are never removed while the registry lives. An insertion runs
// under MONITOR_LOCK, builds its entry completely and then publishes it as
// the new head of its bucket with a release store; a lookup takes no lock
// and reads the bucket heads and links with acquire loads, so it sees either
// the old chain or the new entry whole. A lookup that found nothing is
// repeated under MONITOR_LOCK before a record is created, so two threads
// never create two records for one monitor. The walks of the views (forEach)
// rely on the same rule and need no lock either.

#include <atomic>
#include <cstdint>
#include <vector>

#include <jni.h>

#include "cpu/CallStackTreePool.h"
#include "cpu/MonitorRecord.h"

namespace mervolant {

class LiveThreadManager;
class ProfilingSession;

// A threshold of this or more switches records and events off for its kind.
constexpr std::int32_t kMonitorThresholdOff = 2000000000;

class MonitorRegistry {
 public:
  static constexpr std::int32_t kBuckets = 100000;

  MonitorRegistry();
  ~MonitorRegistry();
  MonitorRegistry(const MonitorRegistry&) = delete;
  MonitorRegistry& operator=(const MonitorRegistry&) = delete;

  // The record of `key`, or null; takes no lock.
  MonitorRecord* find(std::uint64_t key) const;
  // The record of `key`, created with the next id and class `monitorClass`
  // when there is none. The caller holds MONITOR_LOCK.
  MonitorRecord* findOrInsertLocked(std::uint64_t key, ClassData* monitorClass, void* session);
  // Every record, in table order.
  template <class F>
  void forEach(F f) const {
    for (std::int32_t i = 0; i < kBuckets; ++i) {
      for (Entry* e = _buckets[i].load(std::memory_order_acquire); e != nullptr;
           e = e->next.load(std::memory_order_acquire)) {
        f(e->record);
      }
    }
  }
  std::int32_t count() const { return _count.load(std::memory_order_relaxed); }
  // Drops every record (nobody else may use the registry meanwhile).
  void clear();

 private:
  struct Entry {
    MonitorRecord record;
    std::atomic<Entry*> next{nullptr};
  };
  static std::uint32_t bucketOf(std::uint64_t key);
  std::atomic<Entry*>* _buckets;
  std::atomic<std::int32_t> _count{0};
};

// The monitor data of a CPU part, which owns it.
class MonitorState {
 public:
  MonitorState();
  ~MonitorState();
  MonitorState(const MonitorState&) = delete;
  MonitorState& operator=(const MonitorState&) = delete;

  // The session whose lock set guards the state; null (in tests): no locks.
  ProfilingSession* lockOwner = nullptr;

  MonitorRegistry registry;
  std::atomic<std::int32_t> blockedThreshold{0};
  std::atomic<std::int32_t> waitingThreshold{0};
  // Copies of the finished events that reached their threshold (MONITOR_LOCK).
  std::vector<MonitorEvent> keptEvents;
  // Filled by the views from the open periods (communication thread).
  std::vector<MonitorEvent> pendingEvents;
  std::vector<MonitorEvent> currentEvents;
  // The monitor tree and its pool (MONITOR_TREE_LOCK).
  CallStackTreePool treePool;
  CallStackTree* tree;

  std::int32_t thresholdOf(std::uint8_t kind) const {
    return (kind == kMonitorWait ? waitingThreshold : blockedThreshold).load(std::memory_order_relaxed);
  }
  // The record of the object with tag `key`: the lock-free lookup, else a
  // new record under MONITOR_LOCK with class `monitorClass`.
  MonitorRecord* recordFor(std::uint64_t key, ClassData* monitorClass, JNIEnv* env);
  // Keeps a copy of `e` when it reaches the threshold of its kind and its
  // thread has a description.
  void keepMonitorEvent(const MonitorEvent& e);
  // The node of the monitor tree whose root path is the path of `threadNode`
  // in its call tree (found or created under MONITOR_TREE_LOCK).
  CallStackTree* monitorTreeNode(const CallStackTree* threadNode, JNIEnv* env);
  // Fills the thread's pending event for a period that starts now.
  void fillEvent(MonitorRecord* m, LiveThreadManager* record, std::int64_t now, LiveThreadManager* owner,
                 std::uint8_t kind, JNIEnv* env);
  // Zeroes the statistics of every record (marks stay, call-site ids are
  // negated).
  void resetStatistics();
  // Drops the kept events (under MONITOR_LOCK).
  void clearKeptEvents(JNIEnv* env);

 private:
  // Root path of the node being looked up (MONITOR_TREE_LOCK).
  std::vector<const CallStackTree*> _path;
};

// Zeroes the three times, the three counts and the flags; keeps the mark and
// negates a positive call-site id.
void resetStatisticsValues(TimingStatistics& s);

// Ends the monitor side of a thread's period at `now`: the pending event gets
// its duration, the monitor's blocked or waiting time and count grow and the
// event is kept when it reaches its threshold. Called by the thread record
// when its blocked or waiting period ends.
void finishMonitorPeriod(LiveThreadManager* record, std::int64_t now, bool blocked);

} // namespace mervolant

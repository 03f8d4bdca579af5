#pragma once

// The records of monitor activity: one MonitorRecord per Java monitor object
// with the monitor's accumulated blocked, waiting and net-I/O statistics, and
// one MonitorEvent per blocking or waiting period of one thread on one
// monitor. Their stream forms serve the monitor views and the CPU section of
// snapshots.

#include <cstdint>

#include "cpu/TimingStatistics.h"

namespace mervolant {

class CallStackTree;
class ClassData;
class DataReader;
class DataWriter;
class IntHashSet;
class ThreadData;

// Event kinds.
constexpr std::uint8_t kMonitorContended = 1;
constexpr std::uint8_t kMonitorWait = 2;

// A period of `micros` microseconds (computed in 64 bits) as the 32-bit
// duration of the wire: negative periods become 0, periods beyond the
// largest signed 32-bit value stay at that value, so that a very long wait
// neither wraps nor turns negative when read as a signed value.
std::uint32_t saturatedDuration(std::int64_t micros);

// One blocking or waiting period; copied whole into the kept events.
struct MonitorEvent {
  std::int64_t start = 0;
  std::uint32_t duration = 0;  // 0 while the period is open
  std::uint32_t monitorId = 0;
  ClassData* monitorClass = nullptr;
  ThreadData* thread = nullptr;
  CallStackTree* threadNode = nullptr;  // node of the monitor tree
  ThreadData* owner = nullptr;          // contended events only
  CallStackTree* ownerNode = nullptr;
  std::uint8_t kind = kMonitorWait;

  // The event; with `ids` its thread node and owner node with all their
  // ancestors are added to the set.
  void write(DataWriter& writer, IntHashSet* ids) const;
  // The pointer fields are read as id references of the reader.
  void read(DataReader& reader, int version);
};

// Copies an event field by field with atomic accesses (acquire loads,
// release stores): the copy of a pending event that its owner may be
// writing under its sequence counter.
void copyEventAtomically(MonitorEvent& to, const MonitorEvent& from);

// Adds `node` and its ancestors to `ids` (by address), stopping at the first
// node that is already in the set.
void collectMonitorIds(IntHashSet& ids, const CallStackTree* node);

// One Java monitor object.
struct MonitorRecord {
  std::uint64_t key = 0;  // the object's tag (registry key)
  std::uint32_t monitorId = 0;
  ClassData* monitorClass = nullptr;  // null: raw monitor or class information off
  TimingStatistics statistics{};
  void* session = nullptr;  // the session whose thresholds and kept events apply

  // Snapshot form: statistics, monitor id, class, key.
  void write(DataWriter& writer) const;
  // Streams older than 22 carry an id of the stream's width in place of the
  // key: it is dropped and the record gets a key of its own.
  void read(DataReader& reader, int version);
  // One entry of the monitor-name list; nothing for a record without counts.
  void writeDescriptor(DataWriter& writer) const;
  bool hasCounts() const;
};

} // namespace mervolant

/*
 * Holds the stream forms of monitor records and events, and the helpers that copy an event between
 * threads and limit its duration. Pointers go out as raw ids and come back as id references that
 * the reader resolves, so each read must take the fields in exactly the order its write put them.
 * Streams of older versions carry extra or different fields, which the version tests consume to
 * keep the position right.
 */
#include "cpu/MonitorRecord.h"

#include <cstdio>
#include <limits>

#include "core/ClassData.h"
#include "cpu/CallStackTree.h"
#include "cpu/RawId.h"
#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"
#include "runtime/IntHashSet.h"

namespace mervolant {

std::uint32_t saturatedDuration(std::int64_t micros) {
  // The limit is 2147483647 microseconds, a little under 36 minutes. A wait of 40 minutes,
  // 2400000000 microseconds, is therefore stored as 2147483647.
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  if (micros <= 0) return 0;
  return static_cast<std::uint32_t>(micros < kMax ? micros : kMax);
}

void collectMonitorIds(IntHashSet& ids, const CallStackTree* node) {
  for (; node != nullptr; node = node->parent) {
    // Each walk goes on to the root unless it meets a known node, so a node in the set has its
    // ancestors there too and the walk can stop. This holds as long as nodes enter the set only
    // through this function.
    if (!ids.add(static_cast<std::int64_t>(rawId(node)))) return;
  }
}

namespace {

template <class T>
void copyAtomically(T& to, const T& from) {
  // Each field is copied whole, but the fields together are consistent only if the caller finds
  // the sequence counter unchanged around the copy.
  __atomic_store_n(&to, __atomic_load_n(&from, __ATOMIC_ACQUIRE), __ATOMIC_RELEASE);
}

} // namespace

void copyEventAtomically(MonitorEvent& to, const MonitorEvent& from) {
  copyAtomically(to.start, from.start);
  copyAtomically(to.duration, from.duration);
  copyAtomically(to.monitorId, from.monitorId);
  copyAtomically(to.monitorClass, from.monitorClass);
  copyAtomically(to.thread, from.thread);
  copyAtomically(to.threadNode, from.threadNode);
  copyAtomically(to.owner, from.owner);
  copyAtomically(to.ownerNode, from.ownerNode);
  copyAtomically(to.kind, from.kind);
}

void MonitorEvent::write(DataWriter& writer, IntHashSet* ids) const {
  writer.writeByte(kind);
  writer.writeLong(start);
  writer.writeInt(static_cast<std::int32_t>(monitorId));
  writeRawId(writer, rawId(monitorClass));
  writer.writeInt(static_cast<std::int32_t>(duration));
  writeRawId(writer, rawId(thread));
  writeRawId(writer, rawId(owner));
  writeRawId(writer, rawId(threadNode));
  writeRawId(writer, rawId(ownerNode));
  // The collected ids name the tree nodes this event refers to, both being null-tolerant: an event
  // without an owner adds nothing for it.
  if (ids != nullptr) {
    collectMonitorIds(*ids, threadNode);
    collectMonitorIds(*ids, ownerNode);
  }
}

void MonitorEvent::read(DataReader& reader, int version) {
  kind = static_cast<std::uint8_t>(reader.readByte());
  start = reader.readLong();
  // Streams before version 38 have one more byte here. Without this read every later field would
  // be taken one byte too early. In MonitorRecord::read the extra byte comes last instead.
  if (version < 38) reader.readByte();
  monitorId = static_cast<std::uint32_t>(reader.readInt());
  reader.readIdRef(&monitorClass, ID_CLASS);
  duration = static_cast<std::uint32_t>(reader.readInt());
  // Threads may be ones the stream leaves out (an excluded owner, say).
  reader.readIdRef(&thread, ID_THREAD, false);
  reader.readIdRef(&owner, ID_THREAD, false);
  reader.readIdRef(&threadNode, ID_NODE);
  reader.readIdRef(&ownerNode, ID_NODE);
}

bool MonitorRecord::hasCounts() const {
  // Counts decide, not times, so a monitor whose only period lasted 0 microseconds is still
  // listed.
  return statistics.blockedCount.get() != 0 || statistics.waitingCount.get() != 0 ||
         statistics.netIoCount.get() != 0;
}

void MonitorRecord::write(DataWriter& writer) const {
  statistics.write(writer);
  writer.writeInt(static_cast<std::int32_t>(monitorId));
  writeRawId(writer, rawId(monitorClass));
  writer.writeLong(static_cast<std::int64_t>(key));
}

void MonitorRecord::read(DataReader& reader, int version) {
  statistics.read(reader, version);
  monitorId = static_cast<std::uint32_t>(reader.readInt());
  reader.readIdRef(&monitorClass, ID_CLASS);
  if (version < 22) {
    // An old-id of the stream's width; the record's own address is unique.
    reader.readId();
    key = rawId(this);
  } else {
    key = static_cast<std::uint64_t>(reader.readLong());
  }
  if (version < 38) reader.readByte();
}

void MonitorRecord::writeDescriptor(DataWriter& writer) const {
  if (!hasCounts()) return;
  writer.writeByte(1);
  // snprintf cuts a text longer than the buffer (a very long class name).
  char text[1024];
  // A record without a class and with id 7 yields "[raw monitor] (id: 7)".
  const char* name = monitorClass != nullptr && monitorClass->_name != nullptr ? monitorClass->_name : "[raw monitor]";
  std::snprintf(text, sizeof text, "%s (id: %d)", name, static_cast<int>(monitorId));
  writer.writeString(text);
  statistics.write(writer);
}

} // namespace mervolant

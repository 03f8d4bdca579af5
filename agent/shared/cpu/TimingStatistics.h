#pragma once
#include <cstdint>

#include "cpu/RelaxedValue.h"

namespace mervolant {

class DataReader;
class DataWriter;

// Thread-state times and counts of one call-tree node (or of a thread record
// or a monitor record), with the probe annotations of the node: its call-site
// mark, its probe call-site id and its probe-event flags. A node's record is
// created zeroed the first time one of these is stored; times and counts are
// relaxed values (see RelaxedValue) so other threads may read them while the
// owner adds to them.
struct TimingStatistics {
  RelaxedValue<std::int64_t> waitingTime;
  RelaxedValue<std::int64_t> blockedTime;
  RelaxedValue<std::int64_t> netIoTime;
  RelaxedValue<std::uint32_t> waitingCount;
  RelaxedValue<std::uint32_t> blockedCount;
  RelaxedValue<std::uint32_t> netIoCount;
  // Call-site mark (0 = none): the id under which the Java half keeps the
  // node's probe payloads.
  RelaxedValue<std::uint32_t> mark;
  // Probe call-site id (0 = none); a negative id was cleared but is kept.
  RelaxedValue<std::int32_t> callSiteId;
  // OR of probe-event flag bits.
  RelaxedValue<std::uint32_t> flags;

  // Every field from `other`.
  void copyFrom(const TimingStatistics& other);
  // The three times, the three counts and the flags become 0.
  void clearValues();
  // Any nonzero count or any positive time.
  bool hasValues() const;

  // The stream form: blocked count and time, waiting count and time, net-I/O
  // count and time, mark, call-site id (a negative one as 0), flags.
  void write(DataWriter& writer) const;
  // Reads the stream form of the given snapshot or peer version into this
  // record; fields the version does not carry become 0.
  void read(DataReader& reader, int version);
};

} // namespace mervolant

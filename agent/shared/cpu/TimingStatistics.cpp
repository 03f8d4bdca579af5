/*
 * Keeps, clears and streams the wait, block and net-I/O figures of one record together with its
 * probe annotations. The annotations live apart from the figures: clearing keeps the mark and
 * call-site id, and the test for values ignores mark, id and flags. What write emits is the layout
 * read expects for versions 55 to 10000, so the field order of the two must change together.
 */
#include "cpu/TimingStatistics.h"

#include "runtime/DataReader.h"
#include "runtime/DataWriter.h"

namespace mervolant {

// Fields are copied one by one, so a copy taken while the owner adds may pair a new count with an
// old time.
void TimingStatistics::copyFrom(const TimingStatistics& other) {
  waitingTime = other.waitingTime;
  blockedTime = other.blockedTime;
  netIoTime = other.netIoTime;
  waitingCount = other.waitingCount;
  blockedCount = other.blockedCount;
  netIoCount = other.netIoCount;
  mark = other.mark;
  callSiteId = other.callSiteId;
  flags = other.flags;
}

void TimingStatistics::clearValues() {
  waitingTime = 0;
  blockedTime = 0;
  netIoTime = 0;
  waitingCount = 0;
  blockedCount = 0;
  netIoCount = 0;
  flags = 0;
}

// Times are signed and must be positive to count, whereas a nonzero count suffices even with zero
// time.
bool TimingStatistics::hasValues() const {
  return waitingCount != 0 || blockedCount != 0 || netIoCount != 0 || waitingTime > 0 || blockedTime > 0 ||
         netIoTime > 0;
}

void TimingStatistics::write(DataWriter& writer) const {
  writer.writeInt(static_cast<std::int32_t>(blockedCount.get()));
  writer.writeLong(blockedTime);
  writer.writeInt(static_cast<std::int32_t>(waitingCount.get()));
  writer.writeLong(waitingTime);
  writer.writeInt(static_cast<std::int32_t>(netIoCount.get()));
  writer.writeLong(netIoTime);
  writer.writeInt(static_cast<std::int32_t>(mark.get()));
  // A cleared id stays negative in memory but leaves as 0, so a reader sees no call site.
  writer.writeInt(callSiteId < 0 ? 0 : callSiteId.get());
  writer.writeInt(static_cast<std::int32_t>(flags.get()));
}

void TimingStatistics::read(DataReader& reader, int version) {
  *this = TimingStatistics();
  // Tested first because such versions would also pass every lower bound below.
  if (version >= 10001) {
    // The other layout family: three times; a positive time counts once.
    blockedTime = reader.readLong();
    waitingTime = reader.readLong();
    netIoTime = reader.readLong();
    blockedCount = blockedTime > 0 ? 1 : 0;
    waitingCount = waitingTime > 0 ? 1 : 0;
    netIoCount = netIoTime > 0 ? 1 : 0;
    return;
  }
  blockedCount = static_cast<std::uint32_t>(reader.readInt());
  blockedTime = reader.readLong();
  waitingCount = static_cast<std::uint32_t>(reader.readInt());
  waitingTime = reader.readLong();
  if (version >= 7) {
    netIoCount = static_cast<std::uint32_t>(reader.readInt());
    netIoTime = reader.readLong();
  }
  if (version >= 38) {
    mark = static_cast<std::uint32_t>(reader.readInt());
    callSiteId = reader.readInt();
  } else if (version >= 19) {
    // Versions 19 to 37 carry the mark as a long and no call-site id; only its low 32 bits are
    // kept. For version 20, id and flags therefore stay 0.
    mark = static_cast<std::uint32_t>(reader.readLong());
  }
  if (version >= 55) {
    flags = static_cast<std::uint32_t>(reader.readInt());
  }
}

} // namespace mervolant

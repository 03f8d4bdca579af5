/*
 * Checks the session's default values, its start-time bookkeeping, the CPU mode it reports and the
 * exact bytes of its session-info answer. sessionInfo plays the client: it hands writeSessionInfo
 * a one-byte request and returns what was written, from which longAt reads big-endian longs. The
 * first test reads the shared gSession and so needs its fields still unchanged; the others build
 * their own session.
 */
#include <cstdlib>
#include <ctime>
#include <vector>

#include <gtest/gtest.h>

#include "core/LiveProfilingSession.h"
#include "core/SessionSettings.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"

namespace mervolant {
namespace {

TEST(Session, LiveSessionStartsWithItsDefaults) {
  EXPECT_EQ(gSession->_port, 8849);
  EXPECT_EQ(gSession->_version, 57);
  EXPECT_EQ(gSession->_stackSize, 10000);
  EXPECT_EQ(gSession->_samplingStackSize, 1000);
  EXPECT_EQ(gSession->_sessionState, 1);
  EXPECT_EQ(gSession->_startTime.load(), -1);
  EXPECT_EQ(gSession->_communicator, nullptr);
  EXPECT_EQ(gSession->getInstanceId(nullptr), 0);
}

TEST(Session, StartTimeKeepsTheFirstUnlessForced) {
  ProfilingSession s;
  s.setStartTime(1000, false);
  std::int64_t wall = s._wallClockStart.load();
  EXPECT_EQ(s._startTime.load(), 1000);
  EXPECT_LE(std::llabs(wall - static_cast<std::int64_t>(std::time(nullptr))), 2);
  s.setStartTime(5000, false);
  EXPECT_EQ(s._startTime.load(), 1000);
  // Forced: a start 10 s in the past moves the wall-clock start back by 10 s.
  s.setStartTime(-10 * 1000 * 1000 + 5000, true);
  EXPECT_EQ(s._startTime.load(), -10 * 1000 * 1000 + 5000);
  // From 1000 to -9995000 us is -9.996 s, and the wall-clock start holds whole seconds, so the
  // tolerance of 1 absorbs the rounding.
  EXPECT_NEAR(static_cast<double>(s._wallClockStart.load()), static_cast<double>(wall - 10), 1.0);
}

TEST(Session, LiveCpuModeAnswersTwoAsOne) {
  LiveProfilingSession s;
  s._settings = new SessionSettings();
  for (int type : {0, 1, 2, 3, 4}) {
    s._settings->instrumentationType = type;
    EXPECT_EQ(s.getCpuMode(), type == 2 ? 1 : type) << type;
  }
}

std::vector<unsigned char> sessionInfo(ProfilingSession& s) {
  CharVectorDataWriter writer(nullptr, nullptr);
  const unsigned char request[] = {0};  // no temporary file
  ByteArrayDataReader reader(request, 1);
  s.writeSessionInfo(&writer, &reader);
  writer.flush();
  return std::vector<unsigned char>(writer.getBytes().begin(), writer.getBytes().end());
}

// b.at throws on a short answer instead of reading past its end.
std::int64_t longAt(const std::vector<unsigned char>& b, std::size_t at) {
  std::int64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b.at(at + i);
  return v;
}

TEST(Session, SessionInfoLayoutAndAWallClockStartThatIsKept) {
  ProfilingSession s;
  s._sessionState = 2;
  s._jvmti11 = true;
  replaceSessionString(s._vmName, "VM");
  s._cpuMode = 1;
  s._snapshotClock = 0x0102030405060708LL;
  std::vector<unsigned char> b = sessionInfo(s);
  // int state, byte full 1.1, byte 1.1, "VM", "" (null version), int reserved
  const std::vector<unsigned char> head = {0, 0, 0, 2, 0, 1, 0, 2, 'V', 'M', 0, 0, 0, 0, 0, 0};
  // Must stop the test on failure, because the next check forms begin() + 16. The head is 4 + 1 +
  // 1 + 4 + 2 + 4 = 16 bytes, which puts the longs at 16, 24 and 32.
  ASSERT_GE(b.size(), head.size());
  EXPECT_EQ(std::vector<unsigned char>(b.begin(), b.begin() + 16), head);
  EXPECT_EQ(longAt(b, 16), 0x0102030405060708LL);
  EXPECT_EQ(longAt(b, 24), 0);  // snapshot wall-clock time
  std::int64_t wall = longAt(b, 32);
  EXPECT_LE(std::llabs(wall - static_cast<std::int64_t>(std::time(nullptr))), 2);
  EXPECT_EQ(s._wallClockStart.load(), wall);  // kept for the next time
  // cpu mode, thread-resolved, array allocs, class sharing, instance id, empty path
  const std::vector<unsigned char> tail = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // longAt(b, 32) has already proved that 40 bytes exist. The tail adds 17, for 57 in all.
  EXPECT_EQ(std::vector<unsigned char>(b.begin() + 40, b.end()), tail);
  // Across a change of second the two answers match only if the stored wall-clock start is reused.
  EXPECT_EQ(sessionInfo(s), b);
}

} // namespace
} // namespace mervolant

// The parts of the live requests that need no JVM: the recording request as
// read from a payload and class names from signatures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "comm/LiveRequests.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"

namespace mervolant {
namespace {

std::vector<char> recordingRequestBytes(int probeCount, int probesPresent) {
  CharVectorDataWriter w(nullptr, nullptr);
  w.writeByte(1);    // cpu
  w.writeByte(0);    // alloc
  w.writeByte(1);    // method statistics
  w.writeByte(0);    // tracing
  w.writeByte(1);    // tracing filtered
  w.writeInt(500);   // tracing cap
  w.writeByte(1);    // monitors
  w.writeInt(-7);    // blocked threshold
  w.writeInt(9);     // waiting threshold
  w.writeByte(1);    // complexity
  w.writeInt(probeCount);
  for (int i = 0; i < probesPresent; ++i) {
    w.writeInt(10 + i);
    w.writeByte(i & 1);
    w.writeByte(1);
  }
  w.flush();
  return w.getBytes();
}

TEST(CommRecordingRequest, ReadsEveryFieldInOrder) {
  std::vector<char> bytes = recordingRequestBytes(2, 2);
  ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
  RecordingRequest req;
  req.read(&r);
  EXPECT_FALSE(r.isFailed());
  EXPECT_EQ(r.available(), 0);
  EXPECT_TRUE(req.cpu);
  EXPECT_FALSE(req.alloc);
  EXPECT_TRUE(req.methodStats);
  EXPECT_FALSE(req.tracing);
  EXPECT_TRUE(req.tracingFiltered);
  EXPECT_EQ(req.tracingMax, 500);
  EXPECT_TRUE(req.monitors);
  EXPECT_EQ(req.blockedThreshold, -7);
  EXPECT_EQ(req.waitingThreshold, 9);
  EXPECT_TRUE(req.complexity);
  ASSERT_EQ(req.probes.size(), 2u);
  EXPECT_EQ(req.probes[1].id, 11);
  EXPECT_TRUE(req.probes[1].flag1);
  EXPECT_TRUE(req.probes[1].flag2);
}

// A count far beyond the payload stops at the payload's end instead of
// looping (or allocating) for the count.
TEST(CommRecordingRequest, ProbeListStopsWhereThePayloadEnds) {
  std::vector<char> bytes = recordingRequestBytes(0x7FFFFFFF, 3);
  ByteArrayDataReader r(bytes.data(), static_cast<int>(bytes.size()));
  RecordingRequest req;
  req.read(&r);
  EXPECT_EQ(req.probes.size(), 3u);
  EXPECT_TRUE(r.isFailed());
}

TEST(CommLiveRequests, ClassNameOfSignature) {
  struct Case {
    const char* signature;
    std::string name;
  } cases[] = {{"Ljava/lang/String;", "java/lang/String"}, {"[I", ""}, {"I", ""}, {"", ""}, {"LA;", "A"}};
  for (const Case& c : cases) {
    int length = -1;
    const char* name = trimmedSignature(c.signature, &length);
    EXPECT_EQ(std::string(name, static_cast<std::size_t>(length)), c.name) << c.signature;
  }
}

} // namespace
} // namespace mervolant

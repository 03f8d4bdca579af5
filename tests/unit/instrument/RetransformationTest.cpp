#include "instrument/Retransformation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"

using namespace mervolant;

namespace {

// Classes are fake handles 1, 2, ...; the JVM refuses some of them.
class FakePort : public RetransformPort {
 public:
  std::set<std::uintptr_t> refused;        // refused in any call that contains them
  std::uintptr_t outOfMemory = 0;          // retransformed alone it fails with 110
  std::vector<std::int64_t> permGen;       // answers in turn; -1 when used up
  std::vector<std::vector<std::uintptr_t>> calls;
  std::set<std::uintptr_t> retransformed;

  jvmtiError retransform(jint count, const jclass* classes) override {
    std::vector<std::uintptr_t> call;
    jvmtiError result = JVMTI_ERROR_NONE;
    for (jint i = 0; i < count; ++i) {
      auto c = reinterpret_cast<std::uintptr_t>(classes[i]);
      call.push_back(c);
      if (c == outOfMemory && count == 1) result = JVMTI_ERROR_OUT_OF_MEMORY;
      if (refused.count(c) != 0 && result == JVMTI_ERROR_NONE) result = JVMTI_ERROR_INVALID_CLASS_FORMAT;
    }
    calls.push_back(call);
    if (result == JVMTI_ERROR_NONE) retransformed.insert(call.begin(), call.end());
    return result;
  }
  std::int64_t availablePermGen() override {
    if (permGen.empty()) return -1;
    std::int64_t v = permGen.front();
    permGen.erase(permGen.begin());
    return v;
  }
  std::string signature(jclass c) override { return "LC" + std::to_string(reinterpret_cast<std::uintptr_t>(c)) + ";"; }
};

std::vector<jclass> classes(int n) {
  std::vector<jclass> list;
  for (int i = 1; i <= n; ++i) list.push_back(reinterpret_cast<jclass>(std::uintptr_t(i)));
  return list;
}

// The progress records of a writer: (type, value).
std::vector<std::pair<int, int>> records(const CharVectorDataWriter& w) {
  const std::vector<char>& bytes = w.getBytes();
  ByteArrayDataReader r(reinterpret_cast<const std::uint8_t*>(bytes.data()), int(bytes.size()));
  std::vector<std::pair<int, int>> out;
  for (std::size_t left = bytes.size(); left >= 5; left -= 5) {
    int type = r.readByte();
    out.emplace_back(type, r.readInt());
  }
  return out;
}

} // namespace

TEST(RetransformationTest, BatchesOfAHundredReportTheirProgressAndNoBatchIsEmpty) {
  struct Case {
    int count;
    std::vector<std::pair<int, int>> progress;
    std::size_t calls;
  };
  const Case cases[] = {
      {250, {{3, 250}, {4, 100}, {4, 200}, {4, 250}}, 3},
      // The last batch is empty: it reports progress, the JVM is not asked.
      {200, {{3, 200}, {4, 100}, {4, 200}, {4, 200}}, 2},
      {0, {{3, 0}, {4, 0}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    FakePort port;
    CharVectorDataWriter writer(nullptr, nullptr);
    EXPECT_TRUE(retransformClassList(port, classes(c.count), &writer));
    writer.flush();
    EXPECT_EQ(records(writer), c.progress);
    EXPECT_EQ(port.calls.size(), c.calls);
    EXPECT_EQ(port.retransformed.size(), std::size_t(c.count));
  }
}

TEST(RetransformationTest, ARefusedBatchIsRetriedOnceClassByClass) {
  FakePort port;
  port.refused = {5, 150};
  EXPECT_TRUE(retransformClassList(port, classes(250), nullptr));
  // Batch 1 and 2 refused, each then one call per class; batch 3 at once.
  EXPECT_EQ(port.calls.size(), std::size_t(1 + 100 + 1 + 100 + 1));
  EXPECT_EQ(port.retransformed.size(), 248u);
  EXPECT_EQ(port.retransformed.count(5), 0u);
  EXPECT_EQ(port.retransformed.count(150), 0u);
}

TEST(RetransformationTest, OutOfMemoryAndLowClassSpaceStopEverything) {
  FakePort oom;
  oom.refused = {3};
  oom.outOfMemory = 40;
  CharVectorDataWriter writer(nullptr, nullptr);
  EXPECT_FALSE(retransformClassList(oom, classes(250), &writer));
  writer.flush();
  // The batch, then classes 1 to 40 alone; nothing after class 40.
  EXPECT_EQ(oom.calls.size(), 41u);
  EXPECT_EQ(oom.calls.back(), std::vector<std::uintptr_t>{40});
  EXPECT_EQ(records(writer), (std::vector<std::pair<int, int>>{{3, 250}}));

  FakePort low;
  low.permGen = {-1, kMinFreePermGen + 1, kMinFreePermGen};
  EXPECT_FALSE(retransformClassList(low, classes(250), nullptr));
  EXPECT_EQ(low.calls.size(), 2u);
  EXPECT_EQ(low.retransformed.size(), 200u);
}

TEST(RetransformationTest, BaseClassesByName) {
  struct Case {
    const char* name;
    bool atVmInit, atAttach;
  };
  const Case cases[] = {
      {"java/lang/Thread", true, true},
      {"java/lang/Object", true, true},
      {"java/io/ObjectStreamClass", true, true},
      {"java/util/concurrent/locks/LockSupport", true, true},
      {"java/io/FileInputStream", true, false},
      {"sun/nio/ch/FileChannelImpl", true, false},
      {"java/net/SocketInputStream", true, true},
      {"java/lang/String", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isBaseClassByName(c.name, true, false), c.atVmInit);
    EXPECT_EQ(isBaseClassByName(c.name, false, true), c.atAttach);
    EXPECT_FALSE(isBaseClassByName(c.name, false, false));
  }
}

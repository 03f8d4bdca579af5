// Recording without a VM: allocations counted into set 0 and the trees of
// each tree mode, frees taken from the free path's queue into set 1, frees
// of objects from before a reset, and the clamps of set 0.

#include <gtest/gtest.h>

#include <cstdint>

#include "HeapTestSupport.h"
#include "core/SamplerSession.h"
#include "heap/AllocationTag.h"
#include "heap/LiveHeapProfilingSession.h"

namespace mervolant {
namespace {

using test::HeapSession;

class LivePart : public LiveHeapProfilingSession {
 public:
  using LiveHeapProfilingSession::LiveHeapProfilingSession;
  using LiveHeapProfilingSession::_pool;
};

class LiveRecordingTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    s = std::make_unique<HeapSession>(GetParam());
    part = std::make_unique<LivePart>(s.get());
    a = allocClassData();
    a->setName("com.acme.A");
    a->_instanceSize = 16;
    ClassData* owner = s->klass("com.acme.Owner");
    run = s->method(owner, "run");
    make = s->method(owner, "make");
    node = thread.addChild(run, 1, &threadPool)->addChild(make, 2, &threadPool);
  }
  void TearDown() override {
    part.reset();
    thread.firstChild.load()->deleteTree();
    thread.firstChild.store(nullptr);
    delete a->_allocTrees[0];
    delete a->_allocTrees[1];
    a->_allocTrees[0] = a->_allocTrees[1] = nullptr;
  }
  std::uint64_t allocate(int typeCode, ClassData* record, std::uint32_t units, std::int64_t bytes) {
    AllocationInfo info;
    const std::uint64_t tag = encodeAllocationTagLocked(&info, units, typeCode, record, node, false, 0);
    EXPECT_NE(tag, 0u);
    part->recordAllocationLocked(info, bytes);
    return tag;
  }
  static std::uint32_t countAt(CallStackTree* root) {
    const CallStackTree* top = root->getFirstChild();
    return top != nullptr && top->getFirstChild() != nullptr ? top->getFirstChild()->count.get() : 0;
  }

  CallStackTreePool threadPool;
  CallStackTree thread;
  CallStackTree* node = nullptr;
  std::unique_ptr<HeapSession> s;
  std::unique_ptr<LivePart> part;
  ClassData* a = nullptr;
  MethodDesc* run = nullptr;
  MethodDesc* make = nullptr;
};

TEST_P(LiveRecordingTest, FreesMoveObjectsFromSetZeroToSetOneInEveryTreeMode) {
  const int mode = GetParam();
  const std::int32_t allocations = gTelemetryAllocations.exchange(0);
  const std::int32_t freed = gTelemetryFreedObjects.exchange(0);
  const std::int32_t liveObjects = gTelemetryLiveObjects.load();
  const std::int32_t liveArrays = gTelemetryLiveArrays.load();
  std::uint64_t objects[3];
  for (std::uint64_t& t : objects) t = allocate(2, a, 0, 16);
  std::uint64_t ints[2];
  for (std::uint64_t& t : ints) t = allocate(8, builtInClassData(8), 10, 40);
  EXPECT_EQ(gTelemetryAllocations.load(), 5);
  EXPECT_EQ(gTelemetryLiveObjects.load() - liveObjects, 3);
  EXPECT_EQ(gTelemetryLiveArrays.load() - liveArrays, 2);

  handleObjectFree(objects[1]);
  handleObjectFree(ints[0]);
  AllocationRecord* liveA = HeapProfilingSession::classRecord(a, SET_RECORDED_LIVE);
  ASSERT_NE(liveA, nullptr);
  EXPECT_EQ(liveA->count, 3) << "the free path only queues";
  EXPECT_EQ(gTelemetryFreedObjects.load(), 0);
  part->settleFrees(nullptr);
  EXPECT_EQ(gTelemetryFreedObjects.load(), 2);
  EXPECT_EQ(liveA->count, 2);
  EXPECT_EQ(liveA->bytes, 32);
  AllocationRecord* collectedA = HeapProfilingSession::classRecord(a, SET_GARBAGE_COLLECTED);
  ASSERT_NE(collectedA, nullptr);
  EXPECT_EQ(collectedA->count, 1);
  EXPECT_EQ(collectedA->bytes, 16);
  EXPECT_EQ(part->typeRecord(SET_RECORDED_LIVE, 8)->count, 1);
  EXPECT_EQ(part->typeRecord(SET_RECORDED_LIVE, 8)->bytes, 40);
  EXPECT_EQ(part->typeRecord(SET_GARBAGE_COLLECTED, 8)->bytes, 40);
  EXPECT_EQ(gTelemetryLiveObjects.load() - liveObjects, 2);
  EXPECT_EQ(gTelemetryLiveArrays.load() - liveArrays, 1);

  const std::uint32_t inTrees = mode == ALLOC_TREES_ON_REQUEST ? 0 : 1;
  EXPECT_EQ(countAt(part->cumulativeLiveTree()), 3 * inTrees);
  EXPECT_EQ(countAt(part->cumulativeCollectedTree()), 2 * inTrees);
  const std::uint32_t inRecords = mode == ALLOC_TREES_PER_RECORD ? 1 : 0;
  EXPECT_EQ(countAt(liveA->tree), 2 * inRecords);
  EXPECT_EQ(countAt(collectedA->tree), 1 * inRecords);
  EXPECT_EQ(countAt(part->typeRecord(SET_GARBAGE_COLLECTED, 8)->tree), 1 * inRecords);

  // An object from before a reset: its slot comes back, nothing is counted.
  startResetGenerationLocked();
  handleObjectFree(objects[0]);
  part->settleFrees(nullptr);
  EXPECT_EQ(liveA->count, 2);
  EXPECT_EQ(collectedA->count, 1);
  EXPECT_EQ(gTelemetryFreedObjects.load(), 2);
  AllocationInfo info;
  const std::uint64_t reused = encodeAllocationTagLocked(&info, 0, 2, a, node, false, 0);
  EXPECT_EQ(allocationTagSlotId(reused), allocationTagSlotId(objects[0])) << "the slot was released";
  for (std::uint64_t t : {objects[2], ints[1], reused}) handleObjectFree(t);
  part->settleFrees(nullptr);
  gTelemetryAllocations.fetch_add(allocations);
  gTelemetryFreedObjects.fetch_add(freed);
}

TEST_P(LiveRecordingTest, SetZeroNeverGoesBelowZero) {
  AllocationRecord* liveA = part->getClassRecord(a, SET_RECORDED_LIVE);
  liveA->count = 0;
  liveA->bytes = 10;
  AllocationInfo info;
  info.node = node;
  part->recordFreeLocked(info, a);
  EXPECT_EQ(liveA->count, 0);
  EXPECT_EQ(liveA->bytes, 0) << "16 bytes off 10";
  liveA->count = 1;
  liveA->bytes = 100;
  part->recordFreeLocked(info, a);
  EXPECT_EQ(liveA->count, 0);
  EXPECT_EQ(liveA->bytes, 84);
}

INSTANTIATE_TEST_SUITE_P(TreeModes, LiveRecordingTest, ::testing::Values(1, 2, 3));

} // namespace
} // namespace mervolant

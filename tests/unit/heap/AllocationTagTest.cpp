// The allocation tag: the layout of every field at its limits, encoding and
// decoding through the slot pools, and the generation comparison across the
// wrap of its 14 bits, with the sweep that keeps old generations inside the
// window.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/ClassData.h"
#include "cpu/CallStackTree.h"
#include "heap/AllocationTag.h"

namespace mervolant {
namespace {

// The mask covers bits 61 to 63, where the kind lies. Masking them out of a tag leaves the other
// 61 bits: the generation from bit 50, the class id from bit 29 and the slot id from bit 0.
constexpr std::uint64_t kKindBits = 0xE000000000000000ull;

TEST(AllocationTagTest, EveryFieldKeepsItsBitsAtItsLimits) {
  for (std::uint32_t kind : {1u, 2u, 3u, 4u}) {
    // The values lie around the split of the generation: a tag holds its upper 11 bits only, so 7
    // reads back as 0, and 8 and 13 both read back as 8. 0x3FFF is the largest 14-bit value.
    for (std::uint32_t generation : {0u, 7u, 8u, 13u, 0x3FF8u, 0x3FFFu}) {
      // 0x1FFFFF fills the 21 bits of the class id, as 0x1FFFFFFF below fills the 29 bits of the
      // slot id, so a field that is too narrow or shifted wrongly loses or spills bits here.
      for (std::uint32_t classId : {1u, 4u, 11u, 0x1FFFFFu}) {
        for (std::uint32_t slot : {10u, 5009u, 5010u, 0x1FFFFFFFu}) {
          const std::uint64_t tag = makeAllocationTag(kind, generation, classId, slot);
          EXPECT_EQ(allocationTagKind(tag), kind);
          EXPECT_EQ(allocationTagGenerationHigh(tag), generation & 0x3FF8u);
          EXPECT_EQ(allocationTagClassId(tag), classId);
          EXPECT_EQ(allocationTagSlotId(tag), slot);
          EXPECT_TRUE(isAllocationTag(tag));
          // The fields do not overlap: each one alone rebuilds its bits.
          EXPECT_EQ(tag, (std::uint64_t{kind} << 61) | (std::uint64_t{generation & 0x3FF8u} << 47) |
                             (std::uint64_t{classId} << 29) | slot);
        }
      }
    }
  }
  EXPECT_EQ(makeAllocationTag(4, 0, 0, 0), 0x8000000000000000ull) << "kind 4 is the single bit 63";
  EXPECT_EQ(makeAllocationTag(1, 0x3FFF, 0x1FFFFF, 0x1FFFFFFF) & ~kKindBits, 0x1FFFFFFFFFFFFFFFull)
      << "the generation's low bits do not enter the tag";
  EXPECT_FALSE(isAllocationTag(11)) << "a sequential tag";
  // Only kinds 1 to 4 make an allocation tag. The small number above has kind 0 and this one kind
  // 5, so both sides of the range are covered.
  EXPECT_FALSE(isAllocationTag(std::uint64_t{5} << 61));
}

// Owns what encoded slots point to. Slots hold raw pointers to the node and the class records, so
// both must outlive each decode in a test. The slot pools are shared by the tests and are not
// reset here.
class EncodeTest : public ::testing::Test {
 protected:
  // The returned pointer stays owned by records_. It remains valid when the vector grows, because
  // only the unique_ptr moves and not the record behind it.
  ClassData* classWithId(std::uint32_t id, int typeCode = ARRAY_TYPE_NONE) {
    records_.emplace_back(new ClassData());
    records_.back()->_id = id;
    records_.back()->_arrayTypeCode = static_cast<std::uint8_t>(typeCode);
    return records_.back().get();
  }
  std::vector<std::unique_ptr<ClassData>> records_;
  CallStackTree node_;
};

TEST_F(EncodeTest, EachKindStoresAndReturnsItsFields) {
  ClassData* plain = classWithId(0x1234);
  ClassData* objectArray = classWithId(0x2345, ARRAY_TYPE_OBJECT);
  // Plain objects and object arrays take the class id from their record. The rows with codes 8 and
  // 11 have no record, so the type code itself is the class id and the info gets the built-in
  // record.
  struct Case {
    int typeCode;
    ClassData* record;
    bool timed;
    std::uint32_t kind;
    std::uint32_t classId;
    bool hasSize;
    bool hasTime;
  } cases[] = {
      {2, plain, false, KIND_OBJECT, 0x1234, false, false},
      {2, plain, true, KIND_TIMED_OBJECT, 0x1234, false, true},
      {3, objectArray, false, KIND_ARRAY, 0x2345, true, false},
      {8, nullptr, true, KIND_TIMED_ARRAY, 8, true, true},
      {11, nullptr, false, KIND_ARRAY, 11, true, false},
      {77, plain, false, KIND_OBJECT, 0x1234, false, false},  // any other code is a plain object
  };
  for (const Case& c : cases) {
    AllocationInfo info;
    const std::uint64_t tag = encodeAllocationTagLocked(&info, 0xFFFFFFFFu, c.typeCode, c.record, &node_, c.timed, 4242);
    ASSERT_NE(tag, 0u) << c.typeCode;
    EXPECT_EQ(allocationTagKind(tag), c.kind);
    EXPECT_EQ(allocationTagClassId(tag), c.classId);
    EXPECT_EQ(info.node, &node_);
    EXPECT_EQ(info.classData, c.record != nullptr ? c.record : builtInClassData(c.typeCode));
    AllocationInfo out;
    // 99 is a marker no encoding here produces: if it is still there after decoding, the size was
    // not written, whereas a zero could not be told from a stored zero.
    out.sizeUnits = 99;
    std::uint32_t classId = 0;
    std::uint32_t generation = 0;
    // The second argument releases the slot after reading it, so each row gives back what it took.
    ASSERT_TRUE(decodeAllocationTag(tag, true, &out, &classId, &generation));
    EXPECT_EQ(out.node, &node_);
    EXPECT_EQ(classId, c.classId);
    // Decoding returns all 14 bits although the tag carries only the upper 11; the current
    // generation is masked because the counter itself is wider.
    EXPECT_EQ(generation, gAllocationGeneration.load() & 0x3FFF);
    EXPECT_EQ(out.sizeUnits, c.hasSize ? 0xFFFFFFFFu : 99u) << "plain objects leave the size";
    EXPECT_EQ(out.time, c.hasTime ? 4242u : 0u);
  }
}

TEST_F(EncodeTest, ClassIdsOutsideTheFieldAndMissingRecordsGiveNoTag) {
  AllocationInfo info;
  info.sizeUnits = 5;
  // 0x1FFFFF is the last id that fits. The next one, 0x200000, shifted by 29 would set bit 50, the
  // lowest generation bit, and so must be refused.
  EXPECT_NE(encodeAllocationTagLocked(&info, 1, 2, classWithId(0x1FFFFF), &node_, false, 0), 0u);
  AllocationInfo untouched;
  untouched.sizeUnits = 5;
  EXPECT_EQ(encodeAllocationTagLocked(&untouched, 1, 2, classWithId(0x200000), &node_, false, 0), 0u);
  EXPECT_EQ(encodeAllocationTagLocked(&untouched, 1, 2, classWithId(0), &node_, false, 0), 0u);
  EXPECT_EQ(encodeAllocationTagLocked(&untouched, 1, 2, nullptr, &node_, false, 0), 0u);
  EXPECT_EQ(encodeAllocationTagLocked(&untouched, 1, 3, nullptr, &node_, false, 0), 0u) << "object array";
  EXPECT_EQ(untouched.sizeUnits, 5u) << "no tag leaves the info as it was";
  EXPECT_EQ(untouched.node, nullptr);
}

TEST_F(EncodeTest, ReleasedSlotIsTheNextOneOfItsKindAndDecodingAloneKeepsIt) {
  ClassData* plain = classWithId(77);
  AllocationInfo info;
  const std::uint64_t a = encodeAllocationTagLocked(&info, 0, 2, plain, &node_, true, 1);
  AllocationInfo out;
  std::uint32_t id = 0;
  std::uint32_t gen = 0;
  ASSERT_TRUE(decodeAllocationTag(a, false, &out, &id, &gen));
  const std::uint64_t b = encodeAllocationTagLocked(&info, 0, 2, plain, &node_, true, 1);
  // The decode above passed false, so the slot of a is still taken and b has to get another one.
  EXPECT_NE(allocationTagSlotId(b), allocationTagSlotId(a)) << "a decoded slot stays in use";
  ASSERT_TRUE(decodeAllocationTag(a, true, &out, &id, &gen));
  const std::uint64_t c = encodeAllocationTagLocked(&info, 0, 2, plain, &node_, true, 1);
  EXPECT_EQ(allocationTagSlotId(c), allocationTagSlotId(a)) << "last in, first out";
  // The untimed kind has a pool of its own, so its slot id may equal one of the timed kind. Only
  // the lower bound of 10 can be checked.
  const std::uint64_t otherKind = encodeAllocationTagLocked(&info, 0, 2, plain, &node_, false, 1);
  EXPECT_GE(allocationTagSlotId(otherKind), 10u);
  // The tag a is left out on purpose: c now owns the same slot, and releasing both would free it
  // twice.
  for (std::uint64_t t : {b, c, otherKind}) decodeAllocationTag(t, true, &out, &id, &gen);
  EXPECT_FALSE(decodeAllocationTag(11, true, &out, &id, &gen)) << "a sequential tag";
  EXPECT_FALSE(decodeAllocationTag(std::uint64_t{6} << 61 | 10, true, &out, &id, &gen));
}

TEST_F(EncodeTest, GenerationThirteenSplitsIntoTagAndSlotBits) {
  // The generation is a global, so the old value is put back right after encoding, before a
  // failing assertion could leave the test early.
  const std::uint32_t saved = gAllocationGeneration.exchange(13);
  AllocationInfo info;
  const std::uint64_t tag = encodeAllocationTagLocked(&info, 0, 2, classWithId(5000), &node_, true, 0);
  gAllocationGeneration.store(saved);
  // The field holds the generation without its low three bits: 13 is 8 + 5, and 8 >> 3 is 1.
  EXPECT_EQ((tag >> 50) & 0x7FF, 1u) << "13 & 0x3FF8 is 8";
  const auto* record = static_cast<const std::uint32_t*>(slotPool(KIND_TIMED_OBJECT).find(allocationTagSlotId(tag)));
  ASSERT_NE(record, nullptr);
  // The remaining 5 (13 & 7) is stored in the low bits of the slot's node pointer, which alignment
  // leaves free. Decoding has to join 8 and 5 again and clear these bits from the node.
  EXPECT_EQ(record[0] & 7u, 5u) << "the node's low bits";
  AllocationInfo out;
  std::uint32_t id = 0;
  std::uint32_t gen = 0;
  ASSERT_TRUE(decodeAllocationTag(tag, true, &out, &id, &gen));
  EXPECT_EQ(gen, 13u);
  EXPECT_EQ(out.node, &node_);
}

// The cases follow the distance from reference to generation modulo 0x4000: 1 to 0x1FFF means
// after, while 0 and 0x2000 upwards do not. For 0x0001 against 0x3FFF the distance is 2, so it is
// after.
TEST(GenerationTest, ComparisonHoldsAcrossTheWrapOfFourteenBits) {
  struct Case {
    std::uint32_t generation;  // as a tag carries it (14 bits)
    std::uint32_t reference;   // 32 bits
    bool after;
  } cases[] = {
      {5, 4, true},           {4, 4, false},         {3, 4, false},
      {0x0001, 0x3FFF, true},  // 0x4001 after 0x3FFF
      {0x3FFF, 0x4001, false}, {0x0000, 0x3FFF, true}, {0x1FFF, 0x4000, true},
      {0x2000, 0x4000, false},  // half a window ahead counts as behind
      {0x0010, 0x12340010 + 0x1FFF, false}, {0x0010, 0x12340010 - 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isGenerationAfter(c.generation, c.reference), c.after) << c.generation << " vs " << c.reference;
  }
}

TEST(GenerationTest, WindowMapKeepsEveryOrderAndMovesOldValuesNearTheFloor) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    const std::uint32_t current = 0xFFFF0000u + static_cast<std::uint32_t>(rng() % 0x20000);  // wraps 32 bits too
    // Ages stay at 8000 or less, below the half window of 8192, so that 14 bits can still order
    // the values. The unsigned subtraction may pass below zero, which is intended.
    auto older = [&](std::uint32_t maxAge) { return current - static_cast<std::uint32_t>(rng() % (maxAge + 1)); };
    const GenerationWindow w(current, older(8000), older(8000));
    for (int i = 0; i < 20; ++i) {
      const std::uint32_t x = older(8000);
      const std::uint32_t m = w.map(x);
      // Old values may end at most three generations beyond the kept age, whatever their age was.
      EXPECT_LE(current - m, GenerationWindow::kKeptAge + 3);
      // Order is required only against the two references, since these decide whether an object
      // counts and whether it is new. Two old values are not compared with each other.
      for (std::uint32_t ref : {w.reset, w.marked}) {
        // The signed difference orders values across the 32-bit wrap, where a plain comparison
        // would fail. Equal values must stay equal, as both sides are then false.
        const bool before = static_cast<std::int32_t>(x - ref) > 0;
        const bool afterMap = static_cast<std::int32_t>(m - w.map(ref)) > 0;
        EXPECT_EQ(before, afterMap) << x << " vs " << ref << " at " << current;
      }
      if (current - x <= GenerationWindow::kKeptAge) {
        EXPECT_EQ(m, x) << "young values stay";
      }
    }
  }
}

// A heap of tagged objects for the sweep.
class VectorHeap : public TaggedObjectSweep {
 public:
  // Hands out the address of each stored tag, so that the visitor can rewrite it in place. The
  // vector must not grow during the visit.
  void forEachTag(void (*visit)(std::uint64_t*, void*), void* context) override {
    for (std::uint64_t& t : tags) visit(&t, context);
  }
  std::vector<std::uint64_t> tags;
};

TEST(GenerationTest, ObjectsKeepTheirStandingOverTwentyThousandGenerations) {
  VectorHeap heap;
  // The sweep is registered by pointer to a local, so it has to be unregistered before the test
  // ends.
  setTaggedObjectSweep(&heap);
  CallStackTree node;
  ClassData record;
  record._id = 4711;
  AllocationInfo info;
  // An object from before a reset, and one from after it.
  heap.tags.push_back(encodeAllocationTagLocked(&info, 0, 2, &record, &node, false, 0));
  startResetGenerationLocked();
  heap.tags.push_back(encodeAllocationTagLocked(&info, 0, 2, &record, &node, false, 0));
  // Decodes without releasing, so an object can be asked again later. A failed ASSERT leaves only
  // the lambda, and the two results then keep their previous values.
  auto standing = [&](std::size_t i, bool* counts, bool* newSinceMark) {
    AllocationInfo out;
    std::uint32_t id = 0;
    std::uint32_t gen = 0;
    ASSERT_TRUE(decodeAllocationTag(heap.tags[i], false, &out, &id, &gen));
    EXPECT_EQ(out.node, &node) << "the sweep keeps the node";
    EXPECT_EQ(id, 4711u);
    *counts = countsForRecording(gen);
    *newSinceMark = isNewSinceMark(gen);
  };
  // Marks and dumps: 20000 generations; an object allocated early among
  // them keeps counting and stays old for every later mark.
  bool counts = false;
  bool fresh = false;
  // 20000 is more than the 16384 values of 14 bits, so without a sweep the early tags would come
  // round and look new again.
  for (int i = 0; i < 20000; ++i) {
    startTagGeneration(nullptr, nullptr, i % 2 == 0 ? 1 : 2);
    if (i == 10) heap.tags.push_back(encodeAllocationTagLocked(&info, 0, 2, &record, &node, false, 0));
    // Object 2 exists from round 10 on. Object 0 is left out here because it predates the reset
    // and must not count.
    if (i > 10 && i % 500 == 0) {
      for (std::size_t o = 1; o < 3; ++o) {
        standing(o, &counts, &fresh);
        ASSERT_TRUE(counts) << "object " << o << " after " << i << " generations";
        ASSERT_FALSE(fresh) << "object " << o << " after " << i << " generations";
      }
    }
  }
  // Allocated with no generation started after it, so this is the one object that is newer than
  // the last mark.
  heap.tags.push_back(encodeAllocationTagLocked(&info, 0, 2, &record, &node, false, 0));
  standing(0, &counts, &fresh);
  EXPECT_FALSE(counts) << "allocated before the reset";
  EXPECT_FALSE(fresh);
  standing(1, &counts, &fresh);
  EXPECT_TRUE(counts) << "allocated after the reset";
  EXPECT_FALSE(fresh);
  standing(2, &counts, &fresh);
  EXPECT_TRUE(counts);
  EXPECT_FALSE(fresh);
  standing(3, &counts, &fresh);
  EXPECT_TRUE(counts);
  EXPECT_TRUE(fresh) << "allocated after the last mark";
  // A reset after all that: none of them counts any more, the next one does.
  startResetGenerationLocked();
  for (std::size_t i = 0; i < heap.tags.size(); ++i) {
    standing(i, &counts, &fresh);
    EXPECT_FALSE(counts) << i;
  }
  heap.tags.push_back(encodeAllocationTagLocked(&info, 0, 2, &record, &node, false, 0));
  standing(heap.tags.size() - 1, &counts, &fresh);
  EXPECT_TRUE(counts);
  setTaggedObjectSweep(nullptr);
  AllocationInfo out;
  std::uint32_t id = 0;
  std::uint32_t gen = 0;
  // Releases the slots through the tags as the heap now holds them, since a sweep may have changed
  // them after encoding.
  for (std::uint64_t t : heap.tags) decodeAllocationTag(t, true, &out, &id, &gen);
}

TEST(GenerationTest, MarkModeIsReturnedByTheNextGeneration) {
  // The result is ignored because it is the mode of whichever generation came before this test.
  startTagGeneration(nullptr, nullptr, 1);
  EXPECT_EQ(startTagGeneration(nullptr, nullptr, 2), 1u);
  EXPECT_EQ(startTagGeneration(nullptr, nullptr, 1), 2u);
  // The mark lies one generation behind the current one, so an object allocated now compares as
  // after the mark.
  EXPECT_EQ(gMarkedGeneration.load() + 1, gAllocationGeneration.load());
}

} // namespace
} // namespace mervolant

// Node and class selections read from request payloads, and class matching.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "RegistryTestSupport.h"
#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/Selections.h"

namespace mervolant {
namespace {

using test::readerOver;
using test::written;

// One selected pseudo method as the payload carries it: kind goes out as an int and subtype as a
// short, so subtype has to fit 16 bits.
struct Special {
  std::int32_t kind;
  int subtype;
};

// idCount is written as given and not derived from ids, so a test can announce more or fewer ids
// than follow. The count of specials does come from the list; a test that needs a wrong one there
// writes its bytes by hand.
std::vector<char> nodeSelection(std::initializer_list<Special> specials, std::int32_t idCount,
                                std::initializer_list<std::int64_t> ids) {
  return written([&](DataWriter& w) {
    w.writeInt(static_cast<std::int32_t>(specials.size()));
    for (const Special& s : specials) {
      w.writeInt(s.kind);
      w.writeShort(s.subtype);
    }
    w.writeInt(idCount);
    for (std::int64_t id : ids) w.writeRawLong(id);
  });
}

// The ClassData records are declared before part, so they are destroyed after it and the pointers
// handed over in SetUp stay valid as long as the session lives.
class NodeSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Slot 8 (kind 52) stays empty, as in a snapshot without such a group.
    part.createMergedNodeMethods(&annotation, &splitFiltered, nullptr, &script, &unrecorded, &filtered);
  }
  ClassData annotation{"_mervolant_annotation_class", 50};
  ClassData splitFiltered{"_mervolant_split_filtered", 51};
  ClassData script{"_mervolant_split_script", 53};
  ClassData unrecorded{"_mervolant_unrecorded_class", 81};
  ClassData filtered{"_mervolant_filtered_class", 82};
  ClassProfilingSession part{nullptr};
};

TEST_F(NodeSelectionTest, SpecialEntriesMapToThePseudoMethodSlots) {
  // Eight entries go in and five come out, still in payload order: one that leads to no method is
  // dropped, not kept as null. The subtype is not the slot number, as 50/25 gives slot 1.
  auto bytes = nodeSelection({{50, 0}, {50, 25}, {50, 12}, {54, 0}, {50, 6}, {51, 3}, {52, 0}, {53, 9}}, 2,
                             {0x1111, 0x2222});
  NodeSelection selection;
  auto r = readerOver(bytes);
  selection.read(*r, &part);
  EXPECT_FALSE(r->isFailed());
  // An assertion that ends the test, because the lines below index up to entry 4.
  ASSERT_EQ(selection._specialEntries.size(), 5u);
  EXPECT_EQ(selection._specialEntries[0].method, part.mergedNodeMethod(0));
  EXPECT_EQ(selection._specialEntries[1].method, part.mergedNodeMethod(1));  // 50/25: HTTP
  EXPECT_STREQ(selection._specialEntries[1].method->_name, "HTTP: merged nodes");
  EXPECT_EQ(selection._specialEntries[2].method, part.mergedNodeMethod(6));
  EXPECT_EQ(selection._specialEntries[3].method, part.mergedNodeMethod(7));
  EXPECT_EQ(selection._specialEntries[4].method, part.mergedNodeMethod(9));
  EXPECT_EQ(selection._methodIds, (std::vector<std::uint64_t>{0x1111, 0x2222}));
}

TEST_F(NodeSelectionTest, CountsThatNoRequestCarriesAreRefused) {
  // An id follows the count, so an empty result shows that the count decides and not the bytes
  // left over.
  for (std::int32_t m : {0, -3}) {
    auto bytes = nodeSelection({}, m, {0x1});
    NodeSelection selection;
    auto r = readerOver(bytes);
    selection.read(*r, &part);
    EXPECT_TRUE(selection._methodIds.empty()) << m;
  }
  // A complete entry, 50/0, follows the count, yet the list has to stay empty and the reader has
  // to be marked as failed.
  for (std::int32_t n : {-1, 0x7fffffff}) {
    auto bytes = written([n](DataWriter& w) {
      w.writeInt(n);
      w.writeInt(50);
      w.writeShort(0);
    });
    NodeSelection selection;
    auto r = readerOver(bytes);
    selection.read(*r, &part);
    EXPECT_TRUE(r->isFailed()) << n;
    EXPECT_TRUE(selection._specialEntries.empty()) << n;
  }
  // A count within bounds but beyond the payload stops at its end.
  auto truncated = nodeSelection({}, 1000, {0x5, 0x6});
  NodeSelection selection;
  auto r = readerOver(truncated);
  selection.read(*r, &part);
  EXPECT_TRUE(r->isFailed());
  // Ids read before the end are kept: 1000 announced, two present, two stored. Whether the reading
  // succeeded shows in isFailed, not in the list.
  EXPECT_EQ(selection._methodIds.size(), 2u);
}

// Each entry pairs a type code with a record, whose address serves as the class id. The records
// must therefore be the same objects that are later passed to matches.
std::vector<char> classSelection(std::initializer_list<std::pair<int, const void*>> entries, const char* prefix,
                                 bool byElement) {
  return written([&](DataWriter& w) {
    w.writeInt(static_cast<std::int32_t>(entries.size()));
    for (const auto& e : entries) {
      w.writeShort(e.first);
      w.writeRawLong(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(e.second)));
    }
    w.writeString(prefix);
    w.writeByte(byElement ? 1 : 0);
  });
}

TEST(ClassSelectionTest, MatchingByTypeCodeClassIdAndPrefix) {
  ClassData string("java.lang.String", 0);
  ClassData other("java.lang.Integer", 0);
  ClassData stringArray("[Ljava.lang.String;", 0);
  ClassData intArray("[I", 0);

  ClassSelection empty;
  // The payload is a temporary that lasts until the end of this statement, so the whole reading
  // has to happen inside it.
  empty.read(*readerOver(classSelection({}, "", false)));
  EXPECT_TRUE(empty.matches(nullptr, 2));
  EXPECT_TRUE(empty.matches(&other, 2));

  ClassSelection byEntries;
  // Code 8 is selected without a record and accepts other; code 2 is selected with string and
  // accepts only that record. Code 9 is not listed and so is refused.
  byEntries.read(*readerOver(classSelection({{8, nullptr}, {2, &string}}, "", false)));
  EXPECT_TRUE(byEntries.matches(&other, 8));  // the type code decides whatever the record
  EXPECT_FALSE(byEntries.matches(&other, 9));
  EXPECT_TRUE(byEntries.matches(&string, 2));
  EXPECT_FALSE(byEntries.matches(&other, 2));
  EXPECT_FALSE(byEntries.matches(nullptr, 2));

  ClassSelection prefix;
  prefix.read(*readerOver(classSelection({}, "java.lang.S", false)));
  EXPECT_TRUE(prefix.matches(&string, 2));
  EXPECT_FALSE(prefix.matches(&other, 2));
  EXPECT_FALSE(prefix.matches(&stringArray, 3));  // arrays by element name off
  EXPECT_FALSE(prefix.matches(nullptr, 2));
  // With the flag on, "[Ljava.lang.String;" is compared as java.lang.String, which begins with the
  // prefix.
  ClassSelection byElement;
  byElement.read(*readerOver(classSelection({}, "java.lang.S", true)));
  EXPECT_TRUE(byElement.matches(&stringArray, 3));
  ClassSelection intPrefix;
  intPrefix.read(*readerOver(classSelection({}, "[I", false)));
  EXPECT_TRUE(intPrefix.matches(&intArray, 8));  // compared by its own name
}

TEST(ClassSelectionTest, NegativeAndHugeCountsAreRefused) {
  // One entry follows either count. Unlike the cut list of method ids above, nothing of it may be
  // kept.
  for (std::int32_t count : {-1, 0x40000000}) {
    auto bytes = written([count](DataWriter& w) {
      w.writeInt(count);
      w.writeShort(8);
      w.writeRawLong(0);
    });
    ClassSelection selection;
    auto r = readerOver(bytes);
    selection.read(*r);
    EXPECT_TRUE(r->isFailed()) << count;
    EXPECT_EQ(selection.count(), 0) << count;
  }
}

} // namespace
} // namespace mervolant

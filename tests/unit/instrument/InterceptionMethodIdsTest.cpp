#include "instrument/InterceptionMethodIds.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/MethodDesc.h"

using namespace mervolant;

namespace {

// A class part without a session (it deletes the records it collects) and
// the four owner records.
struct Part {
  ClassData filtered{"_mervolant_split_filtered", CLASS_KIND_SPLIT_FILTERED};
  ClassData unfiltered{"_mervolant_split_unfiltered", CLASS_KIND_SPLIT_UNFILTERED};
  ClassData script{"_mervolant_split_script", CLASS_KIND_SPLIT_SCRIPT};
  ClassData annotation{"_mervolant_annotation_class", CLASS_KIND_ANNOTATION};
  ClassProfilingSession part{nullptr};
  std::unique_ptr<InterceptionMethodRecords> records;

  Part() {
    ClassData* const owners[4] = {&filtered, &unfiltered, &script, &annotation};
    records = std::make_unique<InterceptionMethodRecords>(&part, owners);
  }
};

std::string nameOf(const MethodDesc* m) { return m->_name; }

} // namespace

TEST(InterceptionMethodIdsTest, SplitsPastTheCapShareTheCappedNodeOfTheirKind) {
  Part p;
  InterceptionMethodRecords& r = *p.records;
  EXPECT_EQ(r.cappedNode(0), nullptr);
  MethodDesc* a = r.create("value=1", 1, 0, 2);
  MethodDesc* b = r.create("value=1", 1, 0, 2);
  EXPECT_NE(a, b) << "every call under the cap makes a record";
  EXPECT_EQ(a->_class, &p.filtered);
  EXPECT_EQ(nameOf(a), "value=1");
  MethodDesc* capped = r.create("value=3", 1, 0, 2);
  EXPECT_EQ(nameOf(capped), "capped method splits");
  EXPECT_EQ(std::string(capped->_class->_name), "_cappedmv");
  EXPECT_EQ(capped->_class->_kind, std::uint32_t(CLASS_KIND_SPLIT_FILTERED));
  EXPECT_EQ(r.create("value=4", 1, 0, 2), capped);
  EXPECT_EQ(r.cappedNode(0), capped);

  // Other kinds: 3 and kind 0 with sub-kinds 3 to 6 are never capped.
  MethodDesc* script = r.create("script", 3, 0, 2);
  EXPECT_EQ(script->_class, &p.script);
  EXPECT_EQ(r.create("probe event", 0, 4, 2)->_class, &p.annotation);
  EXPECT_EQ(nameOf(r.create("rmi call", 0, 2, 2)), "RMI: capped nodes");
  EXPECT_EQ(nameOf(r.create("/uri", 0, 1, 2)), "HTTP: capped nodes");
  EXPECT_EQ(nameOf(r.create("kind 2", 2, 0, 2)), "capped method splits");
  EXPECT_EQ(r.cappedNode(1)->_class->_kind, std::uint32_t(CLASS_KIND_SPLIT_UNFILTERED));
  EXPECT_EQ(r.cappedNode(2)->_class, r.cappedNode(3)->_class) << "one capped class for the other kinds";
  EXPECT_EQ(r.cappedNode(2)->_class->_kind, std::uint32_t(CLASS_KIND_ANNOTATION));

  // After a reset the next split gets a record of its own again.
  r.resetCounter();
  MethodDesc* again = r.create("value=5", 1, 0, 2);
  EXPECT_EQ(nameOf(again), "value=5");
  EXPECT_EQ(r.counter(), 1);
}

TEST(InterceptionMethodIdsTest, CapAppliesToSplitKindsAndToKindZeroOutsideSubKindsThreeToSix) {
  for (int subKind = 0; subKind <= 7; ++subKind) {
    SCOPED_TRACE(subKind);
    EXPECT_TRUE(splitCapApplies(1, subKind));
    EXPECT_TRUE(splitCapApplies(2, subKind));
    EXPECT_FALSE(splitCapApplies(3, subKind));
    EXPECT_EQ(splitCapApplies(0, subKind), subKind < 3 || subKind > 6);
  }
}

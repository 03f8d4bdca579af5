// The class session part: incremental descriptors and sent flags, the view
// filter request, instrumentation filters, and the classes section of
// snapshots in each version with id remapping.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "RegistryTestSupport.h"
#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/SessionSettings.h"

namespace mervolant {
namespace {

using test::readName;
using test::readerOver;
using test::written;

// What a descriptor block carries: the names of the method records, then
// those of the class records.
struct Descriptors {
  std::vector<std::string> methods;
  std::vector<std::string> classes;
};

Descriptors parseDescriptors(const std::vector<char>& bytes) {
  Descriptors d;
  auto r = readerOver(bytes);
  while (r->readByte() == 1) {
    r->readRawLong();
    r->readRawLong();
    d.methods.push_back(readName(*r));
    std::free(r->readString());
    r->readByte();
  }
  while (r->readByte() == 1) {
    ClassData c;
    c.read(*r, 57);
    d.classes.push_back(c._name);
  }
  EXPECT_FALSE(r->isFailed());
  EXPECT_EQ(r->available(), 0);
  return d;
}

class ClassPartTest : public ::testing::Test {
 protected:
  void SetUp() override { gSession->_settings = new SessionSettings(); }
  void TearDown() override {
    delete part;
    if (!cumulRegistered) delete cumul;
    delete gSession->_settings;
    gSession->_settings = nullptr;
  }

  // An ordinary class with its class node and package node, registered.
  ClassData* addClass(const char* name, MethodDesc* package) {
    auto* record = new ClassData(name, 0);
    part->addClass(record);
    auto* node = new MethodDesc(cumul, name, static_cast<int>(std::strlen(name)));
    record->_classNode = node;
    record->_packageNode = package;
    part->addMethod(node);
    return record;
  }
  MethodDesc* addPackage(const char* name) {
    auto* node = new MethodDesc(cumul, name, static_cast<int>(std::strlen(name)));
    part->addMethod(node);
    return node;
  }
  MethodDesc* addMethod(ClassData* owner, const char* name) {
    auto* m = new MethodDesc();
    m->init(owner, name, static_cast<int>(std::strlen(name)), "()V", 3, nullptr, nullptr);
    part->addMethod(m);
    return m;
  }

  // The pseudo-class of class and package nodes; the part owns it once a
  // test registers it.
  ClassData* cumul = new ClassData("_mervolant_cumul_class", 80);
  bool cumulRegistered = false;
  ClassProfilingSession* part = new ClassProfilingSession(gSession);
};

TEST_F(ClassPartTest, DescriptorsAreSentOncePerConnectionMethodsFirst) {
  MethodDesc* package = addPackage("com.acme");
  ClassData* a = addClass("com.acme.A", package);
  addMethod(a, "run");
  Descriptors first = parseDescriptors(written([&](DataWriter& w) { part->writeNewDescriptors(&w); }));
  EXPECT_EQ(first.methods, (std::vector<std::string>{"com.acme", "com.acme.A", "run"}));
  EXPECT_EQ(first.classes, (std::vector<std::string>{"com.acme.A"}));

  Descriptors again = parseDescriptors(written([&](DataWriter& w) { part->writeNewDescriptors(&w); }));
  EXPECT_TRUE(again.methods.empty());
  EXPECT_TRUE(again.classes.empty());

  addMethod(a, "stop");
  a->setDisplayName("Shown");  // a changed record goes again
  Descriptors more = parseDescriptors(written([&](DataWriter& w) { part->writeNewDescriptors(&w); }));
  EXPECT_EQ(more.methods, (std::vector<std::string>{"com.acme.A", "stop"}));  // the class node's display link
  EXPECT_EQ(more.classes, (std::vector<std::string>{"com.acme.A"}));

  part->clearSentFlags(nullptr);
  Descriptors reconnected = parseDescriptors(written([&](DataWriter& w) { part->writeNewDescriptors(&w); }));
  EXPECT_EQ(reconnected.methods.size(), 4u);
  EXPECT_EQ(reconnected.classes.size(), 1u);

  // Snapshot writing does not touch the sent flags.
  written([&](DataWriter& w) { part->writeSnapshotSection(&w); });
  Descriptors after = parseDescriptors(written([&](DataWriter& w) { part->writeNewDescriptors(&w); }));
  EXPECT_TRUE(after.methods.empty());
}

TEST_F(ClassPartTest, InstanceSizesOfTheClassesThatHaveOne) {
  ClassData* a = addClass("com.acme.A", nullptr);
  addClass("com.acme.B", nullptr);
  a->_instanceSize = 24;
  auto* clazz = new ClassData("java.lang.Class", 0);
  part->addClass(clazz);
  std::vector<char> bytes = written([&](DataWriter& w) { part->writeInstanceSizes(&w); });
  auto r = readerOver(bytes);
  EXPECT_TRUE(r->readBoolean());
  EXPECT_EQ(static_cast<std::uint64_t>(r->readRawLong()), a->address());
  EXPECT_EQ(r->readInt(), 24);
  EXPECT_TRUE(r->readBoolean());
  EXPECT_EQ(static_cast<std::uint64_t>(r->readRawLong()), clazz->address());
  EXPECT_EQ(r->readInt(), 320);
  EXPECT_FALSE(r->readBoolean());
  EXPECT_EQ(r->available(), 0);
}

std::vector<char> filterRequest(std::initializer_list<const char*> entries) {
  return written([&](DataWriter& w) {
    w.writeByte(0);
    w.writeInt(static_cast<std::int32_t>(entries.size()));
    for (const char* e : entries) w.writeString(e);
  });
}

TEST_F(ClassPartTest, FilterRequestSetsTheViewStatesOfClassesAndTheirNodes) {
  MethodDesc* acme = addPackage("com.acme");
  MethodDesc* gen = addPackage("com.gen");
  ClassData* a = addClass("com.acme.A", acme);
  ClassData* b = addClass("com.acme.B", acme);
  ClassData* g = addClass("com.gen.G", gen);
  g->setDisplayName("app.Shown");
  a->_classNode->_viewFilterState = 2;  // recomputed even when the class's state does not change

  auto request = filterRequest({"!com.acme.A", "!com.gen.*", "!com.gen"});
  part->readFilterSettings(readerOver(request).get(), nullptr);
  EXPECT_EQ(a->_viewFilterState, 1);
  EXPECT_EQ(a->_classNode->_viewFilterState, 1);
  EXPECT_EQ(b->_viewFilterState, 0);
  EXPECT_EQ(b->_classNode->_viewFilterState, 0);
  EXPECT_EQ(g->_viewFilterState, 0);  // the display name's state
  EXPECT_EQ(acme->_viewFilterState, 0);
  EXPECT_EQ(gen->_viewFilterState, 1);

  auto cleared = filterRequest({});
  part->readFilterSettings(readerOver(cleared).get(), nullptr);
  EXPECT_EQ(a->_viewFilterState, 0);
  EXPECT_EQ(a->_classNode->_viewFilterState, 0);
  EXPECT_EQ(gen->_viewFilterState, 0);
}

TEST_F(ClassPartTest, InstrumentationFiltersRecomputeMethodsAndRecountClasses) {
  ClassData* a = addClass("com.acme.A", nullptr);
  ClassData* b = addClass("org.other.B", nullptr);
  MethodDesc* run = addMethod(a, "run");
  MethodDesc* other = addMethod(b, "run");
  part->setFilters({"!com.acme.*"}, nullptr);
  EXPECT_TRUE(part->filtersActive());
  EXPECT_EQ(run->_filterState, 1);
  EXPECT_EQ(other->_filterState, 0);
  EXPECT_EQ(a->_classNode->_filterState, 1);  // class nodes by their own name
  EXPECT_EQ(gFilteredClassCount.load(), 1);
  EXPECT_EQ(gUnfilteredClassCount.load(), 1);
}

// A class record in the form of `version`, without fields.
void writeClassOfVersion(DataWriter& w, int version, std::int64_t address, const char* name, int kind) {
  w.writeByte(1);
  w.writeRawLong(address);
  w.writeString(name);
  w.writeBoolean(false);
  if (version >= 41) w.writeInt(0);
  w.writeInt(kind);
  if (version >= 56) {
    w.writeByte(0);
    w.writeInt(-1);
  }
  w.writeRawLong(0);
  w.writeRawLong(0);
  w.writeRawLong(0);
  w.writeByte(0);
}

void writeMethodOfVersion(DataWriter& w, int version, std::int64_t address, std::int64_t owner, const char* name) {
  w.writeByte(1);
  w.writeRawLong(address);
  w.writeRawLong(owner);
  w.writeString(name);
  w.writeString("()V");
  if (version >= 49) w.writeByte(0);
  w.writeInt(0);  // no statistics
}

TEST_F(ClassPartTest, SnapshotSectionRoundTripRemapsEveryReference) {
  ClassData* annotation = new ClassData("_mervolant_annotation_class", 50);
  ClassData* unrecorded = new ClassData("_mervolant_unrecorded_class", 81);
  part->addClass(annotation);
  part->addClass(unrecorded);
  part->createMergedNodeMethods(annotation, nullptr, nullptr, nullptr, unrecorded, nullptr);
  MethodDesc* package = addPackage("com.acme");
  ClassData* a = addClass("com.acme.A", package);
  a->setDisplayName("Shown");
  auto* clazz = new ClassData("java.lang.Class", 0);
  part->addClass(clazz);
  part->addClass(cumul);
  cumulRegistered = true;
  addMethod(a, "run");
  part->setFilters({"!com.acme.*", "+com.acme.keep.*"}, nullptr);

  std::vector<char> bytes = written([&](DataWriter& w) { part->writeSnapshotSection(&w); });
  ClassProfilingSession copy(nullptr);
  auto r = readerOver(bytes);
  copy.readSnapshotSection(r.get(), nullptr, nullptr, 57);
  ASSERT_FALSE(r->isFailed());
  EXPECT_EQ(r->available(), 0);

  ASSERT_EQ(copy.classes().size(), part->classes().size());
  ASSERT_EQ(copy.methods().size(), part->methods().size());
  const ClassData* readA = copy.classes()[2];
  EXPECT_STREQ(readA->_name, "com.acme.A");
  ASSERT_NE(readA->_classNode, nullptr);
  EXPECT_EQ(readA->_classNode->_displayClass, readA);  // restored from the display name
  EXPECT_STREQ(readA->_packageNode->_name, "com.acme");
  for (const MethodDesc* m : copy.methods()) {
    bool ownerIsCopied = false;
    for (const ClassData* c : copy.classes()) ownerIsCopied |= c == m->_class;
    EXPECT_TRUE(ownerIsCopied) << m->_name;
  }
  EXPECT_EQ(copy.classClassData(), copy.classes()[3]);
  EXPECT_EQ(copy.classClassData()->_instanceSize, 320u);
  ASSERT_EQ(copy.filterStrings().size(), 2u);
  EXPECT_STREQ(copy.filterStrings()[1], "+com.acme.keep.*");
  for (int slot = 0; slot < kMergedNodeSlots; ++slot) {
    if (part->mergedNodeMethod(slot) == nullptr) {
      EXPECT_EQ(copy.mergedNodeMethod(slot), nullptr) << slot;
    } else {
      ASSERT_NE(copy.mergedNodeMethod(slot), nullptr) << slot;
      EXPECT_STREQ(copy.mergedNodeMethod(slot)->_name, part->mergedNodeMethod(slot)->_name);
      EXPECT_NE(copy.mergedNodeMethod(slot), part->mergedNodeMethod(slot));
    }
  }
  // The read methods run under the filters read with them.
  EXPECT_EQ(copy.methods().back()->_filterState, 1);
}

TEST_F(ClassPartTest, SnapshotBefore52CreatesThePseudoMethodsFromItsPseudoClasses) {
  std::vector<char> bytes = written([](DataWriter& w) {
    writeClassOfVersion(w, 51, 0x100, "_mervolant_annotation_class", 50);
    writeClassOfVersion(w, 51, 0x200, "_mervolant_split_filtered", 51);
    writeClassOfVersion(w, 51, 0x300, "_mervolant_split_script", 53);
    writeClassOfVersion(w, 51, 0x400, "com.acme.A", 0);
    w.writeByte(0);
    writeMethodOfVersion(w, 51, 0x1000, 0x400, "run");
    w.writeByte(0);
    w.writeInt(1);
    w.writeString("!com.*");
  });
  ClassProfilingSession copy(nullptr);
  auto r = readerOver(bytes);
  copy.readSnapshotSection(r.get(), nullptr, nullptr, 51);
  EXPECT_FALSE(r->isFailed());
  EXPECT_EQ(r->available(), 0);
  ASSERT_EQ(copy.classes().size(), 6u);
  EXPECT_STREQ(copy.classes()[4]->_name, "_mervolant_unrecorded_class");
  EXPECT_STREQ(copy.classes()[5]->_name, "_mervolant_filtered_class");
  EXPECT_EQ(copy.mergedNodeMethod(0)->_class, copy.classes()[0]);
  EXPECT_EQ(copy.mergedNodeMethod(7)->_class, copy.classes()[1]);
  EXPECT_EQ(copy.mergedNodeMethod(8), nullptr);  // no kind-52 class
  EXPECT_EQ(copy.mergedNodeMethod(9)->_class, copy.classes()[2]);
  EXPECT_STREQ(copy.mergedNodeMethod(10)->_name, "unrecorded");
  EXPECT_STREQ(copy.mergedNodeMethod(11)->_name, "filtered");
  EXPECT_EQ(copy.methods()[0]->_class, copy.classes()[3]);
}

TEST_F(ClassPartTest, PseudoMethodIdsFrom52And55) {
  for (int version : {54, 55}) {
    std::vector<char> bytes = written([version](DataWriter& w) {
      writeClassOfVersion(w, version, 0x100, "_mervolant_annotation_class", 50);
      w.writeByte(0);
      for (int i = 0; i < 12; ++i) writeMethodOfVersion(w, version, 0x1000 + i, 0x100, "m");
      w.writeByte(0);
      w.writeInt(0);
      int slots = version >= 55 ? 12 : 11;
      for (int i = 0; i < slots; ++i) w.writeRawLong(i == 3 ? 0x7777 : 0x1000 + i);  // 0x7777 unknown
    });
    ClassProfilingSession copy(nullptr);
    auto r = readerOver(bytes);
    copy.readSnapshotSection(r.get(), nullptr, nullptr, version);
    EXPECT_FALSE(r->isFailed()) << version;
    EXPECT_EQ(r->available(), 0) << version;
    EXPECT_EQ(copy.mergedNodeMethod(0), copy.methods()[0]) << version;
    EXPECT_EQ(copy.mergedNodeMethod(3), nullptr) << version;
    EXPECT_EQ(copy.mergedNodeMethod(10), copy.methods()[10]) << version;
    EXPECT_EQ(copy.mergedNodeMethod(11), version >= 55 ? copy.methods()[11] : nullptr) << version;
  }
}

TEST_F(ClassPartTest, FiltersOfOldFilesGetTheirSignFromTheInversionFlag) {
  struct Case {
    int version;
    bool inverted;
    const char* minus;
    const char* plain;
  };
  const Case cases[] = {{47, true, "!foo", "+bar"}, {47, false, "+foo", "!bar"}, {10001, true, "!foo", "+bar"}};
  for (const Case& c : cases) {
    std::vector<char> bytes = written([&](DataWriter& w) {
      w.writeInt(2);
      w.writeString("-foo");
      w.writeString("bar");
      w.writeByte(c.inverted ? 1 : 0);
    });
    ClassProfilingSession copy(nullptr);
    auto r = readerOver(bytes);
    copy.readFilters(r.get(), c.version);
    EXPECT_EQ(r->available(), 0);
    ASSERT_EQ(copy.filterStrings().size(), 2u);
    EXPECT_STREQ(copy.filterStrings()[0], c.minus) << c.version << c.inverted;
    EXPECT_STREQ(copy.filterStrings()[1], c.plain) << c.version << c.inverted;
  }
}

TEST_F(ClassPartTest, ADamagedSectionStopsAtTheFirstFailedRead) {
  std::vector<char> bytes = written([](DataWriter& w) {
    writeClassOfVersion(w, 57, 0x100, "com.acme.A", 0);
    w.writeByte(1);
    w.writeRawLong(0x200);
    w.writeString("com.acme.B");
    w.writeByte(1);  // ends inside the record
  });
  ClassProfilingSession copy(nullptr);
  auto r = readerOver(bytes);
  copy.readSnapshotSection(r.get(), nullptr, nullptr, 57);
  EXPECT_TRUE(r->isFailed());
  EXPECT_GE(copy.classes().size(), 1u);
  EXPECT_TRUE(copy.methods().empty());
}

} // namespace
} // namespace mervolant

// Class and method records: pool ids and their resolution, name
// classification, kinds, ignoring and filter decisions, and the stream forms
// in each snapshot version.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "RegistryTestSupport.h"
#include "core/ClassData.h"
#include "core/ClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/SessionSettings.h"

namespace mervolant {
namespace {

using test::readerOver;
using test::written;

// Exercises class and method records outside a running VM: the pools that hand out ids, the
// classification of names and kinds, the ignore and filter decisions, and the stream forms. A pool
// id carries a block or table number in its high bits and a slot plus a fixed offset in its low
// bits. The pools last for the whole process, so the id tests start from whatever slot comes next.
// The stream tests write records to bytes and read them into fresh objects; references travel as
// addresses and are filled in by resolveIdRefs. The fixture for ignored methods puts settings into
// the global session and removes them again.
TEST(ClassIds, PooledIdsFillABlockOf4080AndGoOnInTheNextBlock) {
  ClassData* first = allocClassData();
  const std::uint32_t block = first->_id >> 12;
  std::uint32_t slot = (first->_id & 0xfff) - 12;
  EXPECT_EQ(getClassDataById(first->_id), first);
  ClassData* last = first;
  // Runs up to slot 4079, whose id ends in 4079 + 12 = 4091. If the first record already sits in
  // that slot, the loop does nothing and last stays first.
  while (slot < ClassData::kBlockSize - 1) {
    last = allocClassData();
    ++slot;
    ASSERT_EQ(last->_id, (block << 12) | (slot + 12));
  }
  EXPECT_EQ(last->_id & 0xfff, 4091u);
  EXPECT_EQ(getClassDataById(last->_id), last);
  // One record more than the block can hold: the block number goes up by one and the low bits
  // start again at 12, so block 0 is followed by id 4096 + 12 = 4108.
  ClassData* next = allocClassData();
  EXPECT_EQ(next->_id, ((block + 1) << 12) | 12u);
  EXPECT_EQ(getClassDataById(next->_id), next);
  // Earlier blocks stay where they are.
  EXPECT_EQ(getClassDataById(first->_id), first);
}

TEST(ClassIds, SlotsOfABlockAre12To4091AndTheNextBlockStartsAt12) {
  // Whatever earlier tests of this process allocated: fill the current
  // block to its last slot; the next record opens the next block.
  ClassData* first = allocClassData();
  const std::uint32_t block = first->_id >> 12;
  const std::uint32_t slot = (first->_id & 0xFFFu) - 12;
  // Low bits below 12 would wrap to a huge unsigned slot and fail here as well, before the loop
  // relies on the value.
  ASSERT_LT(slot, 4080u);
  ClassData* last = first;
  for (std::uint32_t s = slot + 1; s < 4080; ++s) {
    last = allocClassData();
    ASSERT_EQ(last->_id, (block << 12) | (s + 12));
  }
  EXPECT_EQ(last->_id, (block << 12) | 4091u);
  EXPECT_EQ(allocClassData()->_id, ((block + 1) << 12) | 12u);
  // The absolute value can be checked just when nothing was allocated before; otherwise the
  // relative checks above have to do.
  if (block == 0 && slot == 0) {
    // In a fresh process: the very first record is 12, the 4081st 4108.
    EXPECT_EQ(first->_id, 12u);
  }
}

// Ids below 12 do not come from the pool: 0 resolves to null and 1 to 11 to the built-in records,
// which have no name. The last three cases name a slot or block that does not exist and must give
// null, not a pointer outside a block.
TEST(ClassIds, ResolutionOfBuiltInsAndIdsNeverAssigned) {
  allocClassData();  // block 0 exists
  EXPECT_EQ(getClassDataById(0), nullptr);
  for (std::uint32_t id = 1; id < 12; ++id) {
    ClassData* builtIn = getClassDataById(id);
    ASSERT_NE(builtIn, nullptr) << id;
    EXPECT_EQ(builtIn, builtInClassData(static_cast<int>(id)));
    EXPECT_EQ(builtIn->_name, nullptr);
  }
  // Block 0 exists by now, so it is the slot limit that answers: 4095 - 12 = 4083 lies past the
  // last slot, 4079.
  EXPECT_EQ(getClassDataById(4095), nullptr);               // slot 4083 of block 0
  EXPECT_EQ(getClassDataById((1u << 12) | 5u), nullptr);    // low bits below 12
  EXPECT_EQ(getClassDataById((0xfffeu << 12) | 12u), nullptr);  // block never allocated
}

// For built-in records the index, the id and the array type code are one number. Index 0 has a
// record too, although getClassDataById(0) answers null.
TEST(ClassIds, BuiltInRecordsCarryTheirIndexAsIdAndArrayTypeCode) {
  LiveProfilingSession* owner = gSession;
  ClassProfilingSession part(owner);
  for (int i = 0; i < ClassData::kBuiltInCount; ++i) {
    EXPECT_EQ(builtInClassData(i)->_id, static_cast<std::uint32_t>(i));
    EXPECT_EQ(builtInClassData(i)->_arrayTypeCode, i);
  }
}

struct NameCase {
  const char* name;
  int typeCode;
  int dimensions;
  bool primitive;
  bool proxy;
  bool agent;
};

TEST(ClassNames, ClassificationAndArrayTypeCodes) {
  const NameCase cases[] = {
      {"[[I", 3, 2, false, false, false},
      {"[I", 8, 0, true, false, false},
      {"[Z", 4, 0, true, false, false},
      {"[B", 5, 0, true, false, false},
      {"[C", 6, 0, true, false, false},
      {"[S", 7, 0, true, false, false},
      {"[J", 9, 0, true, false, false},
      {"[F", 10, 0, true, false, false},
      {"[D", 11, 0, true, false, false},
      {"[Ljava.lang.String;", 3, 1, false, false, false},
      {"[[[Ljava.lang.Object;", 3, 3, false, false, false},
      {"java.lang.String", 2, 0, false, false, false},
      {"com.sun.proxy.$Proxy12", 2, 0, false, true, false},
      {"$Proxy3", 2, 0, false, true, false},
      {"com.mervolant.agentx.Foo", 2, 0, false, false, true},
      {"com.mervolant.api.Controller", 2, 0, false, false, true},
      {"com.mervolant.ap", 2, 0, false, false, false},
  };
  for (const NameCase& c : cases) {
    ClassData record(c.name, 0);
    EXPECT_EQ(record._arrayTypeCode, c.typeCode) << c.name;
    EXPECT_EQ(getArrayTypeCode(c.name), c.typeCode) << c.name;
    EXPECT_EQ(record._arrayDimensions, c.dimensions) << c.name;
    EXPECT_EQ(record._primitiveArray != 0, c.primitive) << c.name;
    EXPECT_EQ(record._proxyClass != 0, c.proxy) << c.name;
    EXPECT_EQ(record._agentClass != 0, c.agent) << c.name;
  }
  // No name at all is answered like an ordinary class.
  EXPECT_EQ(getArrayTypeCode(nullptr), 2);
  ClassData object("java.lang.Object", 0);
  EXPECT_TRUE(object._isObject);
  // Negative values mean that there is no referent field to point at, -1 here and -2 for
  // java.lang.Class, so the index must be tested before it is used on _instanceFields.
  EXPECT_EQ(object._referentIndex, -1);
  ClassData clazz("java.lang.Class", 0);
  EXPECT_TRUE(clazz._isClass);
  EXPECT_EQ(clazz._referentIndex, -2);
}

FieldEntry* field(const char* name, const char* signature, int basicType, int index) {
  auto* f = new FieldEntry();
  f->name = copyText(name);
  f->signature = copyText(signature);
  f->basicType = static_cast<std::uint8_t>(basicType);
  f->fieldIndex = index;
  return f;
}

// write puts a byte 1 in front of each record and read does not consume it, so the caller has to
// take that byte first. In a list the same byte tells a further record from the end.
TEST(ClassStream, RoundTripResolvesForwardReferencesThroughTheIdMap) {
  ClassData super("java.lang.ref.Reference", 0);
  ClassData sub("com.acme.Sub", 7);
  sub.setDisplayName("Shown");
  sub._instanceSize = 24;
  sub._sleepTarget = 1;
  sub._lambdaBaseIndex = 3;
  sub._fieldsLoaded = 1;
  sub._staticFields.push_back(field("COUNT", "I", 10, 0));
  sub._instanceFields.push_back(field("next", "Lcom/acme/Sub;", 2, 1));
  sub._instanceFields.push_back(field("referent", "Ljava/lang/Object;", 2, 2));
  sub._superClassClassData = &super;
  sub._carried = 1;
  // The class node bears the name of its class; 12 is the length of that name.
  MethodDesc node(nullptr, "com.acme.Sub", 12);
  sub._classNode = &node;

  // The subclass comes first: its superclass reference is resolved later.
  std::vector<char> bytes = written([&](DataWriter& w) {
    sub.write(w);
    super.write(w);
    node.write(w);
  });
  auto r = readerOver(bytes);
  ASSERT_EQ(r->readByte(), 1);
  ClassData readSub;
  readSub.read(*r, 57);
  ASSERT_EQ(r->readByte(), 1);
  ClassData readSuper;
  readSuper.read(*r, 57);
  ASSERT_EQ(r->readByte(), 1);
  MethodDesc readNode;
  readNode.read(*r, 57);
  // Has to wait until all three records are read: the subclass holds the addresses of a superclass
  // and a node that come after it in the stream, and the id map does not know them any earlier.
  r->resolveIdRefs();
  ASSERT_FALSE(r->isFailed());
  // Nothing left over shows that read takes exactly the bytes that write produced. The form has no
  // field tags, so a value handled on one side alone would shift whatever follows it.
  EXPECT_EQ(r->available(), 0);

  EXPECT_STREQ(readSub._name, "com.acme.Sub");
  EXPECT_STREQ(readSub._displayName, "Shown");
  EXPECT_EQ(readSub._instanceSize, 24u);
  EXPECT_EQ(readSub._kind, 7u);
  EXPECT_EQ(readSub._sleepTarget, 1);
  EXPECT_EQ(readSub._lambdaBaseIndex, 3);
  EXPECT_EQ(readSub._carried, 1);
  ASSERT_EQ(readSub._staticFields.size(), 1u);
  ASSERT_EQ(readSub._instanceFields.size(), 2u);
  EXPECT_STREQ(readSub._instanceFields[1]->signature, "Ljava/lang/Object;");
  EXPECT_EQ(readSub._instanceFields[1]->fieldIndex, 2);
  EXPECT_EQ(readSub._superClassClassData, &readSuper);
  EXPECT_EQ(readSub._classNode, &readNode);
  EXPECT_EQ(readSub._packageNode, nullptr);
  // The key is the address the record had when it was written, the value is the object it was read
  // into.
  EXPECT_EQ(r->getIdMap()->get(static_cast<std::int64_t>(sub.address())), &readSub);
}

// A class record as a writer of `version` wrote it: name "a.B", kind 5,
// display name "D" (from 9), instance size 16 (from 41), sleep flag and
// lambda index 4 (from 56), fields loaded with one static field.
std::vector<char> classOfVersion(int version) {
  return written([version](DataWriter& w) {
    w.writeRawLong(0x1000);
    w.writeString("a.B");
    // The short form ends after address, name and kind; what would follow keeps its default when
    // read.
    if (version >= 10001) {
      w.writeInt(5);
      return;
    }
    // The flag tells whether a name follows, so a record without a display name has the flag
    // alone.
    if (version >= 9) {
      w.writeBoolean(true);
      w.writeString("D");
    }
    if (version >= 41) w.writeInt(16);
    w.writeInt(5);
    if (version >= 56) {
      w.writeByte(1);
      w.writeInt(4);
    }
    // Three null references; a zero address leaves the pointer null.
    w.writeRawLong(0);
    w.writeRawLong(0);
    w.writeRawLong(0);
    w.writeByte(1);
    // One static field: name, signature, basic type and, from 9 on, its index. The 0 after it is
    // the number of instance fields.
    w.writeInt(1);
    w.writeString("x");
    w.writeString("J");
    w.writeByte(11);
    if (version >= 9) w.writeInt(9);
    w.writeInt(0);
    w.writeRawLong(0);
    w.writeByte(0);
  });
}

// The versions stand in pairs on both sides of a gate, 8 and 9, 40 and 41, 55 and 56, so a gate
// that is off by one changes an expected value. What the stream lacks keeps its default: lambda
// index -1, sleep flag 0, field index 0.
TEST(ClassStream, VersionGatesOfTheReader) {
  struct Case {
    int version;
    const char* display;
    std::uint32_t instanceSize;
    int sleep;
    int lambda;
    int fieldIndex;
    std::size_t staticFields;
  };
  const Case cases[] = {
      {8, nullptr, 0, 0, -1, 0, 1},  {9, "D", 0, 0, -1, 9, 1},   {40, "D", 0, 0, -1, 9, 1},
      {41, "D", 16, 0, -1, 9, 1},    {55, "D", 16, 0, -1, 9, 1}, {56, "D", 16, 1, 4, 9, 1},
      {57, "D", 16, 1, 4, 9, 1},     {10001, nullptr, 0, 0, -1, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<char> bytes = classOfVersion(c.version);
    auto r = readerOver(bytes);
    ClassData record;
    record.read(*r, c.version);
    // Reading too much fails the reader and reading too little leaves bytes over, so this check
    // and the next catch a misplaced gate even where the values happen to agree.
    EXPECT_FALSE(r->isFailed()) << c.version;
    EXPECT_EQ(r->available(), 0) << c.version;
    EXPECT_STREQ(record._name, "a.B") << c.version;
    EXPECT_EQ(record._kind, 5u) << c.version;
    if (c.display == nullptr) {
      EXPECT_EQ(record._displayName, nullptr) << c.version;
    } else {
      EXPECT_STREQ(record._displayName, c.display) << c.version;
    }
    EXPECT_EQ(record._instanceSize, c.instanceSize) << c.version;
    EXPECT_EQ(record._sleepTarget, c.sleep) << c.version;
    EXPECT_EQ(record._lambdaBaseIndex, c.lambda) << c.version;
    ASSERT_EQ(record._staticFields.size(), c.staticFields) << c.version;
    // Version 10001 carries no fields, so there is no first entry to look at.
    if (c.staticFields > 0) {
      EXPECT_EQ(record._staticFields[0]->fieldIndex, c.fieldIndex) << c.version;
    }
    EXPECT_EQ(r->getIdMap()->get(0x1000), &record) << c.version;
  }
}

// The count announces 2147483647 fields but the stream holds one. Reading has to end with the
// first failed read, not with the count. The complete field is kept, the failed one is not added,
// and the instance fields stay empty.
TEST(ClassStream, AHugeFieldCountStopsAtTheEndOfTheStream) {
  std::vector<char> bytes = written([](DataWriter& w) {
    w.writeRawLong(0x2000);
    w.writeString("a.B");
    w.writeBoolean(false);
    w.writeInt(0);
    w.writeInt(0);
    w.writeByte(0);
    w.writeInt(-1);
    w.writeRawLong(0);
    w.writeRawLong(0);
    w.writeRawLong(0);
    w.writeByte(1);
    w.writeInt(0x7fffffff);
    w.writeString("only");
    w.writeString("I");
    w.writeByte(10);
    w.writeInt(0);
  });
  auto r = readerOver(bytes);
  ClassData record;
  record.read(*r, 57);
  EXPECT_TRUE(r->isFailed());
  EXPECT_EQ(record._staticFields.size(), 1u);
  EXPECT_TRUE(record._instanceFields.empty());
}

// Method ids are built like class ids with other numbers: the table from bit 16 up, the slot plus
// 2 below. Slots 0 to 4999 give low bits 2 to 5001, and the first record of table 1 is 65536 + 2 =
// 65538.
TEST(MethodIds, TablesOf5000FromId2AndTheNextTableAt65536) {
  MethodDesc* first = allocMethodDesc();
  const std::uint32_t table = first->_id >> 16;
  std::uint32_t slot = (first->_id & 0xffff) - 2;
  EXPECT_EQ(getMethodDescById(first->_id), first);
  MethodDesc* last = first;
  while (slot < MethodDesc::kTableSize - 1) {
    last = allocMethodDesc();
    ++slot;
    ASSERT_EQ(last->_id, (table << 16) | (slot + 2));
  }
  EXPECT_EQ(last->_id & 0xffff, 5001u);
  MethodDesc* next = allocMethodDesc();
  EXPECT_EQ(next->_id, ((table + 1) << 16) | 2u);
  EXPECT_EQ(getMethodDescById(next->_id), next);
  EXPECT_EQ(getMethodDescById(first->_id), first);
  EXPECT_EQ(getMethodDescById(0), nullptr);
  EXPECT_EQ(getMethodDescById(1), nullptr);
  // The table exists, but 5002 would be slot 5000, one past its end. The last case names a table
  // that was never allocated.
  EXPECT_EQ(getMethodDescById((table << 16) | 5002u), nullptr);
  EXPECT_EQ(getMethodDescById(0xfff00002u), nullptr);
}

TEST(MethodKinds, ClassifiedByNameAndClassKind) {
  ClassData ordinary("com.acme.A", 0);
  ClassData annotation("_mervolant_annotation_class", 50);
  ClassData socket("java.net.SocketInputStream", 0);
  struct Case {
    ClassData* owner;
    const char* name;
    const char* signature;
    int kind;
  };
  const Case cases[] = {
      {&ordinary, "run", "()V", 0},
      {&ordinary, "__vyk_enter", "()V", 1},
      {&ordinary, "__vyk_sleep", "()V", 8},
      {&annotation, "C1:foo1", "()V", 4},
      {&annotation, "C1:foo2", "()V", 0},
      {&ordinary, "C1:foo1", "()V", 0},
      {&socket, "read", "([BII)I", 2},
      {&socket, "read", "()I", 0},
  };
  for (const Case& c : cases) {
    MethodDesc m;
    m.init(c.owner, c.name, static_cast<int>(std::strlen(c.name)), c.signature,
           static_cast<int>(std::strlen(c.signature)), nullptr, nullptr);
    EXPECT_EQ(m._kind, c.kind) << c.name << c.signature;
  }
}

// isIgnoredMethod takes no settings argument and works from gSession, so the settings must be in
// place before the first call. They are deleted after each test and the pointer is cleared, so
// that nothing is left pointing at the deleted object.
class IgnoredMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    gSession->_settings = new SessionSettings();
    addIgnored("com.acme.Foo", "bar", "()V");
    // The stars stand for any method name and any signature of this class.
    addIgnored("com.acme.Whole", "*", "*");
    addIgnored("com.acme.Foo", "access$", "()V");
  }
  void TearDown() override {
    delete gSession->_settings;
    gSession->_settings = nullptr;
  }
  static void addIgnored(const char* c, const char* n, const char* s) {
    MethodSpec* spec = newMethodSpec(c, n, s, false);
    gSession->_settings->ignoredMethods.put(spec, spec);
  }
  static int ignored(const char* c, const char* n, const char* s) {
    return isIgnoredMethod(c, n, static_cast<int>(std::strlen(n)), s, static_cast<int>(std::strlen(s)));
  }
};

// The answer is 0 for a method that is not ignored, 1 for RemoteRef.invoke or a matching entry,
// and 2 for an accessor such as access$100, which no entry names. invoke needs no entry either and
// answers 1 with both signatures. Class names match in the dotted and in the slashed form.
TEST_F(IgnoredMethods, RulesInTheirOrder) {
  EXPECT_EQ(ignored("java.rmi.server.RemoteRef", "invoke", "()V"), 1);
  EXPECT_EQ(ignored("java/rmi/server/RemoteRef", "invoke", "(I)V"), 1);
  EXPECT_EQ(ignored("java.rmi.server.RemoteRef", "other", "()V"), 0);
  EXPECT_EQ(ignored("com.acme.A", "access$100", "()V"), 2);
  EXPECT_EQ(ignored("com.acme.Foo", "access$", "()V"), 1);  // 7 characters: looked up
  EXPECT_EQ(ignored("com.acme.A", "access$", "()V"), 0);
  EXPECT_EQ(ignored("com.acme.Foo", "bar", "()V"), 1);
  EXPECT_EQ(ignored("com/acme/Foo", "bar", "()V"), 1);
  // The entry for bar has the signature ()V, so an overload with other parameters is not covered
  // by it.
  EXPECT_EQ(ignored("com.acme.Foo", "bar", "(I)V"), 0);
  EXPECT_EQ(ignored("com.acme.Whole", "anything", "(J)I"), 1);
}

// Two entries would ignore _jspService and the filter would exclude its class, yet with this
// signature it gets 0 for both. run in the same class is the counter-check: the same entries and
// filter give it 1 and 1.
TEST_F(IgnoredMethods, TheServletMethodIsNeverIgnoredNorFiltered) {
  addIgnored("com.acme.Page", "_jspService", "*");
  addIgnored("com.acme.Page", "*", "*");
  ClassProfilingSession part(nullptr);
  part.setFilters({"!com.acme.*"}, nullptr);
  ClassData page("com.acme.Page", 0);
  const char* sig = "(Ljavax/servlet/http/HttpServletRequest;Ljavax/servlet/http/HttpServletResponse;)V";
  MethodDesc servlet;
  // init works out _filterState and _ignored itself when it is given a session part, so filters
  // and entries have to be set before it is called.
  servlet.init(&page, "_jspService", 11, sig, static_cast<int>(std::strlen(sig)), &part, page._name);
  EXPECT_EQ(servlet._filterState, 0);
  EXPECT_EQ(servlet._ignored, 0);
  MethodDesc other;
  other.init(&page, "run", 3, "()V", 3, &part, page._name);
  EXPECT_EQ(other._filterState, 1);
  EXPECT_EQ(other._ignored, 1);
}

// Each case builds a method that a certain step answers and sets the four flags so that this step
// decides. The result is a state, not a yes or no: 0, 1, 2 and 3 all occur.
TEST(MethodFilterDecision, StepsInOrder) {
  ClassData ordinary("com.acme.A", 0);
  ClassData agent("com.mervolant.agent.Agent", 0);
  ClassData cumul("_mervolant_cumul_class", 80);
  ClassData annotation("_mervolant_annotation_class", 50);
  ClassData proxy("com.sun.proxy.$Proxy1", 0);
  ClassData kind2("com.acme.K", 2);
  // The caller owns the method. One made inside an expectation is destroyed at the end of that
  // statement, while its class lives on the stack of the test.
  auto method = [](ClassData* owner, const char* name) {
    auto* m = new MethodDesc();
    m->init(owner, name, static_cast<int>(std::strlen(name)), "()V", 3, nullptr, nullptr);
    return std::unique_ptr<MethodDesc>(m);
  };
  auto noClass = method(nullptr, "x");
  EXPECT_EQ(noClass->getFilterState(true, false, false, false), 1);
  EXPECT_EQ(method(&agent, "run")->getFilterState(true, false, false, false), 1);
  auto ignored = method(&ordinary, "run");
  ignored->_ignored = 1;
  EXPECT_EQ(ignored->getFilterState(true, false, false, false), 1);
  // A cumul node answers 0 although its stored state is 1 and three flags are set, so nodes are
  // settled before the stored state is looked at.
  auto node = method(&cumul, "com.acme");
  node->_filterState = 1;
  node->_ignored = 0;
  EXPECT_EQ(node->getFilterState(false, true, true, true), 0);
  EXPECT_EQ(method(&proxy, "run")->getFilterState(true, true, false, false), 1);
  // Only the fourth flag differs between this case and the next, and it alone turns a class of
  // kind 2 from 0 to 1.
  EXPECT_EQ(method(&kind2, "run")->getFilterState(true, true, false, true), 1);
  EXPECT_EQ(method(&kind2, "run")->getFilterState(true, true, false, false), 0);
  EXPECT_EQ(method(&annotation, "merged nodes")->getFilterState(true, true, false, false), 1);
  EXPECT_EQ(method(&annotation, "C1:x1")->getFilterState(true, true, false, false), 0);
  // The third flag gives a proxy method state 2. This has to be checked before setDisplayName,
  // since the proxy cases share one class record. With a display name run becomes 0, while the
  // constructor still answers 2.
  EXPECT_EQ(method(&proxy, "run")->getFilterState(true, false, true, false), 2);
  proxy.setDisplayName("Shown");
  EXPECT_EQ(method(&proxy, "run")->getFilterState(true, false, true, false), 0);
  EXPECT_EQ(method(&proxy, "<init>")->getFilterState(true, false, true, false), 2);
  auto unqualified = method(&ordinary, "run");
  // With the first flag false this mark counts and gives 1; with the flag true it is passed over
  // and the stored state 0 remains.
  unqualified->_filteredWithoutExemption = 1;
  EXPECT_EQ(unqualified->getFilterState(false, false, false, false), 1);
  EXPECT_EQ(unqualified->getFilterState(true, false, false, false), 0);
  auto filtered = method(&ordinary, "run");
  // No earlier step applies and the flags are off, so the stored state comes back unchanged.
  filtered->_filterState = 3;
  EXPECT_EQ(filtered->getFilterState(false, false, false, false), 3);
}

// A round trip at version 57, then a record in the form before 49. The old stream ends with the
// signature, so a reader that expected the display byte there would run past the end and fail.
TEST(MethodStream, RoundTripAndTheDroppedDisplayByte) {
  ClassData owner("com.acme.A", 0);
  MethodDesc m;
  m.init(&owner, "run", 3, "(I)V", 4, nullptr, nullptr);
  m._displayClass = &owner;
  std::vector<char> bytes = written([&](DataWriter& w) {
    owner.write(w);
    m.write(w);
  });
  auto r = readerOver(bytes);
  ASSERT_EQ(r->readByte(), 1);
  ClassData readOwner;
  readOwner.read(*r, 57);
  ASSERT_EQ(r->readByte(), 1);
  MethodDesc readMethod;
  readMethod.read(*r, 57);
  r->resolveIdRefs();
  EXPECT_FALSE(r->isFailed());
  EXPECT_EQ(r->available(), 0);
  EXPECT_EQ(readMethod._class, &readOwner);
  EXPECT_STREQ(readMethod._name, "run");
  EXPECT_STREQ(readMethod._signature, "(I)V");
  // Ids come from the pool and not from the stream, so a record read into a local object has id 0.
  EXPECT_EQ(readMethod._id, 0u);

  // Before version 49 there is no display byte.
  std::vector<char> old = written([](DataWriter& w) {
    w.writeRawLong(0x10);
    w.writeRawLong(0);
    w.writeString("__vyk_sleep");
    w.writeString("()V");
  });
  auto r48 = readerOver(old);
  MethodDesc m48;
  m48.read(*r48, 48);
  EXPECT_FALSE(r48->isFailed());
  EXPECT_EQ(r48->available(), 0);
  // The stream holds no kind; read works it out again from the name, here without a class.
  EXPECT_EQ(m48._kind, METHOD_KIND_SLEEP);
}

} // namespace
} // namespace mervolant

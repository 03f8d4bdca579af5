#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "instrument/ClassHierarchyNode.h"
#include "instrument/InterceptionAnnotation.h"
#include "runtime/MethodKey.h"
#include "runtime/MethodSpec.h"
#include "runtime/Hashtable.h"
#include "runtime/IntHashSet.h"
#include "runtime/LongHashtable.h"
#include "runtime/MethodDescKey.h"
#include "runtime/String.h"

namespace mervolant {
namespace {

// Expected bucket counts after each insertion and the final enumeration order,
// recorded from java.util.Hashtable(11, 0.75f) of the JDK 17 class library fed
// the same keys in the same order: Integer keys for IntHashSet, String keys for
// StringHashtable, and for LongHashtable keys whose hashCode() is the
// supplemental long hash (all chosen with non-negative hashes, where Java's
// index rule and ours agree).
const std::vector<std::int32_t> kJavaCaps36 = {11, 11, 11, 11, 11, 11, 11, 11, 23, 23, 23, 23,
                                               23, 23, 23, 23, 23, 47, 47, 47, 47, 47, 47, 47,
                                               47, 47, 47, 47, 47, 47, 47, 47, 47, 47, 47, 95};

template <class Enum, class KeyOf>
auto enumerate(Enum en, KeyOf keyOf) {
  std::vector<decltype(keyOf(en.nextElement()))> out;
  while (en.hasMoreElements()) {
    out.push_back(keyOf(en.nextElement()));
  }
  return out;
}

TEST(HashtableJavaOrderTest, IntHashSetMatchesJavaHashtable) {
  const std::vector<std::int64_t> keys = {5,  16, 27, 38, 1,  12, 23, 100, 7,  18, 29, 40,
                                          0,  11, 22, 33, 44, 55, 66, 77,  88, 99, 121, 3,
                                          14, 25, 2,  13, 24, 35, 46, 57,  68, 79, 90, 101};
  const std::vector<std::int64_t> javaOrder = {90, 88, 79, 77, 68, 66, 57, 55, 46, 44, 40, 38,
                                               35, 33, 29, 27, 121, 25, 24, 23, 22, 18, 16, 14,
                                               13, 12, 11, 7,  101, 5,  100, 99, 3,  2,  1,  0};
  IntHashSet set;
  std::vector<std::int32_t> caps;
  for (std::int64_t k : keys) {
    EXPECT_TRUE(set.add(k));
    caps.push_back(set.capacity());
  }
  EXPECT_EQ(caps, kJavaCaps36);
  EXPECT_EQ(enumerate(set.enumerator(), [](IntHashSet::Entry* e) { return e->key; }), javaOrder);
  EXPECT_FALSE(set.add(121));
  EXPECT_TRUE(set.contains(121));
  EXPECT_FALSE(set.contains(121 + (std::int64_t{1} << 32))) << "keys compare in all 64 bits";
  EXPECT_EQ(set.count(), 36);
}

TEST(HashtableJavaOrderTest, StringHashtableMatchesJavaHashtable) {
  const std::vector<std::string> keys = {"java", "lang", "Obj", "util", "List", "Map", "a",
                                         "b",    "ab",   "ba",  "abc",  "cab",  "zz",  "Aa",
                                         "BB",   "x",    "y",   "z",    "io",   "nio"};
  const std::vector<std::string> javaOrder = {"util", "Aa", "BB", "List", "nio", "Map", "ba",
                                              "io",   "z",  "y",  "x",    "java", "cab", "Obj",
                                              "b",    "abc", "ab", "a",   "zz",   "lang"};
  const std::vector<std::int32_t> javaCaps(kJavaCaps36.begin(), kJavaCaps36.begin() + 20);
  std::vector<String> strings;
  strings.reserve(keys.size());
  for (const std::string& k : keys) {
    strings.emplace_back(k.data(), static_cast<std::int32_t>(k.size()));
  }
  StringHashtable<std::intptr_t> table;
  std::vector<std::int32_t> caps;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    EXPECT_EQ(table.put(&strings[i], static_cast<std::intptr_t>(i + 1)), 0);
    caps.push_back(table.capacity());
  }
  EXPECT_EQ(caps, javaCaps);
  EXPECT_EQ(enumerate(table.enumerator(),
                      [](StringHashtable<std::intptr_t>::Entry* e) {
                        const String* s = static_cast<const String*>(e->key);
                        return std::string(s->chars, static_cast<std::size_t>(s->length));
                      }),
            javaOrder);
  // "Aa" and "BB" share a hash (and so a chain) but are different keys.
  String aa("Aa", 2);
  String bb("BB", 2);
  EXPECT_EQ(aa.hashCode(), bb.hashCode());
  EXPECT_EQ(table.get(&aa), 14);
  EXPECT_EQ(table.get(&bb), 15);
}

TEST(HashtableJavaOrderTest, LongHashtableMatchesJavaHashtable) {
  const std::vector<std::int64_t> keys = {1,       0x100000000LL, 2,    12,          0x7f0012345678LL,
                                          0x7f0012345680LL, 0x7f0012345688LL, 0x7f0012345690LL, 42, 1000,
                                          0xbeef,  0x123456789aLL, 77, 5000, 65536, 3, 0x7f00123456a0LL,
                                          0x7f00123456b8LL, 24, 25};
  const std::vector<std::int64_t> javaOrder = {
      48879, 139638282147448LL, 42, 1000, 65536, 139638282147472LL, 77, 24, 25, 78187493530LL,
      139638282147456LL, 139638282147512LL, 12, 5000, 139638282147464LL, 139638282147488LL, 3, 2,
      4294967296LL, 1};
  const std::vector<std::int32_t> javaCaps(kJavaCaps36.begin(), kJavaCaps36.begin() + 20);
  LongHashtable<std::int64_t> table;
  std::vector<std::int32_t> caps;
  for (std::int64_t k : keys) {
    EXPECT_EQ(table.put(k, k + 1), 0);
    caps.push_back(table.capacity());
  }
  EXPECT_EQ(caps, javaCaps);
  EXPECT_EQ(enumerate(table.enumerator(), [](LongHashtable<std::int64_t>::Entry* e) { return e->key; }), javaOrder);
}

// The bucket index is hash mod capacity with both taken as unsigned 32-bit
// numbers; for a negative hash that differs from Java's (hash & 0x7FFFFFFF).
TEST(HashtableGrowthTest, NegativeHashesIndexAsUnsigned) {
  IntHashSet set;
  set.add(0xFFFFFFFFLL); // hash 0xFFFFFFFF: 4294967295 % 11 = 3 (Java's rule would give 1)
  ASSERT_NE(set.buckets().bucket(3), nullptr);
  EXPECT_EQ(set.buckets().bucket(3)->key, 0xFFFFFFFFLL);

  String object("Object", 6); // a String with a negative hash
  ASSERT_LT(object.hashCode(), 0);
  const auto index = static_cast<std::int32_t>(static_cast<std::uint32_t>(object.hashCode()) % 11u);
  StringHashtable<int> table;
  table.put(&object, 1);
  ASSERT_NE(table.buckets().bucket(index), nullptr);
  EXPECT_EQ(table.buckets().bucket(index)->key, &object);
}

TEST(HashtableGrowthTest, ThresholdAndGrowthFollowTheJavaRule) {
  LongHashtable<std::intptr_t> table;
  EXPECT_EQ(table.capacity(), 11);
  EXPECT_EQ(table.threshold(), 8);
  for (std::int64_t k = 1; k <= 8; ++k) {
    table.put(k, 1);
  }
  EXPECT_EQ(table.capacity(), 11);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(table.put(5, 2), i == 0 ? 1 : 2) << "replacing returns the old value";
  }
  EXPECT_EQ(table.capacity(), 11) << "a put of an existing key never grows";
  EXPECT_EQ(table.count(), 8);
  table.put(9, 1);
  EXPECT_EQ(table.capacity(), 23);
  EXPECT_EQ(table.threshold(), 17);
  for (std::int64_t k = 10; k <= 18; ++k) {
    table.put(k, 1);
  }
  EXPECT_EQ(table.capacity(), 47);
  EXPECT_EQ(table.threshold(), 35);
  for (std::int64_t k = 1; k <= 18; ++k) {
    EXPECT_EQ(table.get(k), k == 5 ? 2 : 1) << k;
  }

  LongHashtable<std::intptr_t> fixed(100000, 0.0f);
  EXPECT_EQ(fixed.threshold(), 0);
  for (std::int64_t k = 1; k <= 1000; ++k) {
    fixed.put(k, k);
  }
  EXPECT_EQ(fixed.capacity(), 100000) << "load factor 0 never grows";
  EXPECT_EQ(fixed.get(777), 777);

  LongHashtable<std::intptr_t> tiny(0, 0.75f);
  EXPECT_EQ(tiny.capacity(), 1);
  EXPECT_EQ(tiny.threshold(), 0);
  tiny.put(1, 1);
  tiny.put(2, 2);
  EXPECT_EQ(tiny.capacity(), 1);
  EXPECT_EQ(tiny.get(2), 2);

  // The threshold is computed in single precision: 23 * 0.7f = 16.1 -> 16.
  LongHashtable<std::intptr_t> odd(23, 0.7f);
  EXPECT_EQ(odd.threshold(), 16);
}

TEST(LongHashtableTest, SupplementalHashFoldsHalves) {
  EXPECT_EQ(LongHashtable<int>::hash(1), 1u);
  EXPECT_EQ(LongHashtable<int>::hash(0x100000000LL), 1u);
  EXPECT_EQ(LongHashtable<int>::hash(0), 0u);
  // 1 and 0x100000000 are different keys in the same bucket.
  LongHashtable<std::intptr_t> table;
  table.put(1, 10);
  table.put(0x100000000LL, 20);
  EXPECT_EQ(table.get(1), 10);
  EXPECT_EQ(table.get(0x100000000LL), 20);
  EXPECT_EQ(table.buckets().bucket(1)->key, 0x100000000LL) << "newest first in bucket 1";
  EXPECT_EQ(table.buckets().bucket(1)->next->key, 1);
  EXPECT_EQ(table.get(2), 0);
}

TEST(LongHashtableTest, RemovingTheEnumeratedEntryKeepsTheWalkIntact) {
  LongHashtable<std::intptr_t> table;
  std::vector<std::int64_t> expectedOrder;
  for (std::int64_t k = 0; k < 40; ++k) {
    table.put(k * 7, k + 1);
  }
  expectedOrder = enumerate(table.enumerator(), [](LongHashtable<std::intptr_t>::Entry* e) { return e->key; });
  ASSERT_EQ(expectedOrder.size(), 40u);

  std::vector<std::int64_t> visited;
  auto en = table.enumerator();
  while (auto* e = en.nextElement()) {
    visited.push_back(e->key);
    if (e->key % 2 == 0) {
      EXPECT_EQ(table.remove(e->key), e->key / 7 + 1); // frees e
    }
  }
  EXPECT_EQ(visited, expectedOrder);
  EXPECT_EQ(table.count(), 20);
  for (std::int64_t k = 0; k < 40; ++k) {
    EXPECT_EQ(table.get(k * 7), (k * 7) % 2 == 0 ? 0 : k + 1);
  }
  EXPECT_EQ(table.remove(0), 0) << "absent";
  EXPECT_EQ(table.count(), 20);
}

struct Counted {
  static int live;
  Counted() { ++live; }
  ~Counted() { --live; }
};
int Counted::live = 0;

TEST(LongHashtableTest, ClearKeepsCapacityAndClearAndDeleteValuesDeletesThem) {
  LongHashtable<Counted*> table;
  for (std::int64_t k = 0; k < 30; ++k) {
    table.put(k, new Counted());
  }
  EXPECT_EQ(Counted::live, 30);
  const std::int32_t capacity = table.capacity();
  table.clearAndDeleteValues();
  EXPECT_EQ(Counted::live, 0);
  EXPECT_EQ(table.count(), 0);
  EXPECT_EQ(table.capacity(), capacity);
  EXPECT_EQ(table.get(3), nullptr);

  auto* heapTable = new LongHashtable<Counted*>(0.75f);
  Counted kept;
  heapTable->put(1, &kept);
  heapTable->clear();
  EXPECT_EQ(Counted::live, 1) << "clear does not delete values";
  heapTable->put(2, &kept);
  deleteHashtable(heapTable); // entries freed, value untouched
  EXPECT_EQ(Counted::live, 1);
}

TEST(HashtableFreeListTest, ClearRecyclesEntriesForTheNextPuts) {
  std::vector<String> keys;
  const char* text = "abcdefghijklmnopqrstuvwxyz";
  for (int i = 0; i < 26; ++i) {
    keys.emplace_back(text + i, 1);
  }
  StringHashtable<int> table;
  for (int i = 0; i < 12; ++i) {
    table.put(&keys[i], i + 1);
  }
  std::vector<void*> entries;
  for (auto en = table.enumerator(); en.hasMoreElements();) {
    entries.push_back(en.nextElement());
  }
  table.clear();
  EXPECT_EQ(table.count(), 0);
  EXPECT_EQ(table.freeCount(), 12);
  EXPECT_EQ(table.get(&keys[0]), 0);
  for (int i = 12; i < 24; ++i) {
    table.put(&keys[i], i + 1);
    EXPECT_EQ(table.freeCount(), 23 - i);
  }
  for (auto en = table.enumerator(); en.hasMoreElements();) {
    void* e = en.nextElement();
    EXPECT_NE(std::find(entries.begin(), entries.end(), e), entries.end()) << "a recycled entry";
  }
  table.put(&keys[24], 25);
  EXPECT_EQ(table.freeCount(), 0);
  EXPECT_EQ(table.count(), 13);
  EXPECT_EQ(table.get(&keys[24]), 25);

  IntHashSet set;
  set.add(1);
  set.add(2);
  set.clear();
  EXPECT_EQ(set.freeCount(), 2);
  EXPECT_FALSE(set.contains(1));
  EXPECT_TRUE(set.add(3));
  EXPECT_EQ(set.freeCount(), 1);
}

// A non-String object key goes through its virtual hashCode() and equals().
class Point : public Object {
public:
  Point(int px, int py) : x(px), y(py) {}
  const char* getClassName() const override { return "Point"; }
  bool equals(const Object* other) const override {
    const Point* p = dynamic_cast<const Point*>(other);
    return p != nullptr && p->x == x && p->y == y;
  }
  std::int32_t hashCode() const override { return 31 * x + y; }
  int x;
  int y;
};

TEST(HashtableKeyKindTest, StringKeysCompareByBytesOtherObjectsByEquals) {
  StringHashtable<int> table;
  String stored("java/lang", 9);
  table.put(&stored, 1);
  String same("java/lang/Object", 9); // the same nine bytes, other storage
  String prefix("java/lan", 8);
  String longer("java/lang/", 10);
  EXPECT_EQ(table.get(&same), 1);
  EXPECT_EQ(table.get(&prefix), 0);
  EXPECT_EQ(table.get(&longer), 0);
  EXPECT_EQ(table.put(&same, 2), 1);
  EXPECT_EQ(table.enumerator().nextElement()->key, &stored) << "the stored key object stays";

  Point p(3, 4);
  Point q(3, 4);
  Point r(4, 3);
  table.put(&p, 7);
  EXPECT_EQ(table.get(&q), 7);
  EXPECT_EQ(table.get(&r), 0);
  EXPECT_EQ(table.count(), 2);
}

TEST(HashtableKeyKindTest, ClassNamesTreatDotsAndSlashesAlike) {
  ClassNameHashtable<int> table;
  ClassHierarchyNode object("java/lang/Object", 16);
  table.put(&object, 1);
  ClassHierarchyNode dotted("java.lang.Object", 16);
  EXPECT_STREQ(dotted.name, "java/lang/Object");
  EXPECT_EQ(table.get(&dotted), 1);

  // A key filled in place (as the lookup key is) with a dotted name.
  ClassHierarchyNode probe("", 0);
  char dottedName[] = "java.lang.Object";
  char* ownName = probe.name;
  probe.name = dottedName;
  probe.nameLength = 16;
  EXPECT_EQ(ClassNameKeyKind<ClassHierarchyNode>::hash(&probe), ClassNameKeyKind<ClassHierarchyNode>::hash(&object));
  EXPECT_EQ(table.get(&probe), 1);
  probe.name = ownName;
  probe.nameLength = 0;
  probe.hash = 0;
  EXPECT_EQ(table.get(&probe), 0);

  ClassHierarchyNode other("java/lang/Objecu", 16);
  EXPECT_EQ(table.get(&other), 0);
}

MethodKey methodKey(const char* name, const char* signature) {
  MethodKey k;
  k.name = name;
  k.nameLength = static_cast<std::int32_t>(std::strlen(name));
  k.signature = signature;
  k.signatureLength = static_cast<std::int32_t>(std::strlen(signature));
  return k;
}

MethodSpec methodSpec(const char* className, const char* name, const char* signature) {
  MethodSpec s;
  static_cast<MethodKey&>(s) = methodKey(name, signature);
  s.className = className;
  s.classNameLength = static_cast<std::int32_t>(std::strlen(className));
  return s;
}

TEST(HashtableKeyKindTest, MethodKeysAndSpecs) {
  MethodKey run = methodKey("run", "()V");
  String joined("run()V", 6);
  EXPECT_EQ(run.hashCode(), joined.hashCode()) << "name hash continued over the signature";
  EXPECT_EQ(run.hash, joined.hashCode());

  MethodKeyHashtable<int> keys;
  keys.put(&run, 1);
  MethodKey lookup = methodKey("run", "()V");
  MethodKey moved = methodKey("ru", "n()V"); // same hash, other split
  EXPECT_EQ(keys.get(&lookup), 1);
  EXPECT_EQ(moved.hashCode(), run.hashCode());
  EXPECT_EQ(keys.get(&moved), 0);

  MethodSpecHashtable<int> specs;
  MethodSpec slashed = methodSpec("a/b/C", "run", "()V");
  specs.put(&slashed, 1);
  MethodSpec dotted = methodSpec("a.b.C", "run", "()V");
  MethodSpec joinedClass = methodSpec("abC", "run", "()V");
  MethodSpec otherSig = methodSpec("a/b/C", "run", "(I)V");
  EXPECT_EQ(specs.get(&dotted), 1);
  EXPECT_EQ(joinedClass.hashCode(), slashed.hashCode()) << "separators are skipped by the hash";
  EXPECT_EQ(specs.get(&joinedClass), 0) << "but a class name without them differs";
  EXPECT_EQ(specs.get(&otherSig), 0);
  // The MethodSpec hash is the method-key hash continued over "abC".
  MethodKey plain = methodKey("run", "()V");
  String tail("run()VabC", 9);
  EXPECT_EQ(slashed.hashCode(), tail.hashCode());
  EXPECT_NE(slashed.hashCode(), plain.hashCode());
}

TEST(HashtableKeyKindTest, MethodDescKeysAndAnnotationNames) {
  alignas(8) static char ownerA[16];
  alignas(8) static char ownerB[16];
  MethodDescKey a{reinterpret_cast<const ClassData*>(ownerA), "run", 3, "()V", 3, 0};
  MethodDescKey sameA{reinterpret_cast<const ClassData*>(ownerA), "run", 3, "()V", 3, 0};
  MethodDescKey b{reinterpret_cast<const ClassData*>(ownerB), "run", 3, "()V", 3, 0};
  MethodDescKeyHashtable<int> descs;
  descs.put(&a, 1);
  EXPECT_EQ(descs.get(&sameA), 1);
  EXPECT_EQ(descs.get(&b), 0) << "owners compare by identity";
  const auto seed = static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(ownerA));
  EXPECT_EQ(a.hashCode(), javaStyleHash(javaStyleHash(seed, "run", 3), "()V", 3));

  AnnotationNameHashtable<int> names;
  InterceptionAnnotation classAnn{"Lx/A;", 5, 0, 0, 0, 0, 0};
  InterceptionAnnotation inheritedAnn{"Lx/A;", 5, 0, 1, 1, 9, 0};
  InterceptionAnnotation methodAnn{"Lx/A;", 5, 1, 0, 0, 0, 0};
  names.put(&classAnn, 1);
  names.put(&inheritedAnn, 2);
  names.put(&methodAnn, 3);
  EXPECT_EQ(names.count(), 3) << "the flags make three keys of one name";
  InterceptionAnnotation probe{"Lx/A;", 5, 0, 7, 1, 0, 0}; // passArguments and id do not count
  EXPECT_EQ(names.get(&probe), 2);
  EXPECT_EQ(names.get(&classAnn), 1);
  String name("Lx/A;", 5);
  EXPECT_EQ(probe.hashCode(), name.hashCode());
}

} // namespace
} // namespace mervolant

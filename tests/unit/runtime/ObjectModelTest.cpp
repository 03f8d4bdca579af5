#include <gtest/gtest.h>

#include "runtime/Object.h"
#include "runtime/Pooled.h"
#include "runtime/String.h"
#include "runtime/VectorPool.h"

namespace mervolant {
namespace {

TEST(StringTest, HashIsJavaStyleOverSignedBytes) {
  struct Case {
    const char* bytes;
    std::int32_t length;
    std::int32_t hash;
  };
  const Case cases[] = {
      {"abc", 3, 96354},
      {"", 0, 0},
      {"\xE9", 1, -23},
      {"a\xE9", 2, 31 * 97 - 23},
      // Long enough to wrap around 32 bits; the values are Java's String.hashCode().
      {"hello world!", 12, -217287203},
      {"java/lang/Object", 16, 2080463411},
      {"com/example/Foo$1", 17, -1056999744},
      {"Ljava/lang/String;", 18, 1379658506},
  };
  for (const Case& c : cases) {
    String s(c.bytes, c.length);
    EXPECT_EQ(s.hashCode(), c.hash) << c.bytes;
    EXPECT_EQ(s.hash, c.hash) << "cached";
  }
}

TEST(StringTest, EqualityIsBoundedByteComparison) {
  String abc("abcdef", 3);
  String abc2("abcxyz", 3);
  String ab("ab", 2);
  String abcd("abcd", 4);
  Object plain;
  EXPECT_TRUE(abc.equals(&abc2));
  EXPECT_FALSE(abc.equals(&ab)) << "prefix of different length";
  EXPECT_FALSE(ab.equals(&abc));
  EXPECT_FALSE(abc.equals(&abcd));
  EXPECT_FALSE(abc.equals(&plain));
  EXPECT_FALSE(abc.equals(nullptr));
  // Stops at a zero byte common to both.
  String z1("a\0b", 3);
  String z2("a\0c", 3);
  EXPECT_TRUE(z1.equals(&z2));
}

TEST(StringTest, TypeTestsByClassName) {
  String s("x", 1);
  Object o;
  EXPECT_STREQ(s.getClassName(), "String");
  EXPECT_TRUE(s.isInstanceOf("String"));
  EXPECT_FALSE(s.isInstanceOf("Object"));
  EXPECT_TRUE(o.isInstanceOf("Object"));
  EXPECT_FALSE(o.equals(&o));
  EXPECT_EQ(o.hashCode(), 0);
  EXPECT_TRUE(String::isExactlyString(&s));
  EXPECT_FALSE(String::isExactlyString(&o));
}

TEST(StringTest, CreateRecyclesFromFreeListAndClearsHash) {
  String* a = String::create("abc", 3);
  EXPECT_EQ(a->hashCode(), 96354);
  String::release(a);
  String* b = String::create("xy", 2);
  EXPECT_EQ(b, a) << "the released String is handed out again";
  EXPECT_EQ(b->hash, 0);
  EXPECT_EQ(b->length, 2);
  String::release(b);
}

struct Widget : PoolMember {
  int payload = 0;
};

TEST(PooledTest, FreeListIsLastInFirstOutAndPerClass) {
  Widget* w1 = Pooled<Widget>::obtain();
  Widget* w2 = Pooled<Widget>::obtain();
  ASSERT_NE(w1, w2);
  w1->payload = 7;
  Pooled<Widget>::release(w1);
  Pooled<Widget>::release(w2);
  EXPECT_EQ(Pooled<Widget>::freeCount(), 2);
  EXPECT_EQ(Pooled<Widget>::obtain(), w2);
  Widget* again = Pooled<Widget>::obtain();
  EXPECT_EQ(again, w1);
  EXPECT_EQ(again->payload, 7) << "a recycled object keeps its contents for its creator to reset";
  EXPECT_EQ(Pooled<Widget>::take(), nullptr);
  delete w1;
  delete w2;
}

TEST(VectorPoolTest, ReleasedArrayComesBackEmptyWithItsStorage) {
  VectorPool<int*> pool;
  VectorPool<int*>::Vector* v = pool.get();
  EXPECT_TRUE(v->empty());
  int x = 0;
  for (int i = 0; i < 100; ++i) {
    v->push_back(&x);
  }
  const std::size_t capacity = v->capacity();
  const void* storage = v->data();
  pool.release(v);
  EXPECT_EQ(pool.spareCount(), 1u);
  VectorPool<int*>::Vector* again = pool.get();
  EXPECT_EQ(again, v);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(again->capacity(), capacity);
  EXPECT_EQ(static_cast<const void*>(again->data()), storage);
  VectorPool<int*>::Vector* fresh = pool.get();
  EXPECT_NE(fresh, again) << "an empty pool allocates a new array";
  pool.release(again); // both freed with the pool
  pool.release(fresh);
}

} // namespace
} // namespace mervolant

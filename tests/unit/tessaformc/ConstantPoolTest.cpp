#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ClassFileTestSupport.h"
#include "tessaformc/structures/CPInfo_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/ConstantPoolTable_tf.h"

using namespace tessaform;
using tessaform_test::Bytes;

namespace {

struct ConstantCase {
    std::vector<uint8_t> bytes;  // tag and body
    const char* className;
    int32_t hash;
};

class ConstantPoolTest : public ::testing::Test {
protected:
    void SetUp() override { owner = ClassFile::create(); }
    void TearDown() override { ClassFile::release(owner); }
    ClassFile* owner = nullptr;
};

}  // namespace

TEST_F(ConstantPoolTest, EveryKnownTagReadsAndWritesBackTheSameBytes) {
    const ConstantCase cases[] = {
        {{1, 0, 0}, "ConstantUtf8Info", 0},
        {{1, 0, 3, 'a', 'b', 'c'}, "ConstantUtf8Info", 96354},
        {{3, 0, 0, 1, 0}, "ConstantIntegerInfo", 256},
        {{4, 0x3F, 0x80, 0, 0}, "ConstantFloatInfo", 0x3F800000},
        {{5, 0, 0, 0, 1, 0, 0, 0, 1}, "ConstantLongInfo", 0},
        {{6, 0, 0, 0, 2, 0, 0, 0, 1}, "ConstantDoubleInfo", 3},
        {{7, 0, 9}, "ConstantClassInfo", 9},
        {{8, 0, 4}, "ConstantStringInfo", 4},
        {{9, 0, 3, 0, 5}, "ConstantFieldrefInfo", 6},
        {{10, 0, 3, 0, 5}, "ConstantMethodrefInfo", 6},
        {{11, 0, 3, 0, 5}, "ConstantInterfaceMethodrefInfo", 6},
        {{12, 0, 6, 0, 3}, "ConstantNameAndTypeInfo", 5},
        {{15, 6, 0, 0x21}, "ConstantMethodHandleInfo", 0x21},
        {{16, 0, 8}, "ConstantMethodTypeInfo", 8},
        {{17, 0, 5, 0, 7}, "ConstantDynamicInfo", 2},
        {{18, 0, 5, 0, 7}, "ConstantInvokeDynamicInfo", 2},
    };
    for (const ConstantCase& c : cases) {
        ByteCodeInput in{c.bytes.data(), 0, int32_t(c.bytes.size())};
        CPInfo* entry = readConstant(in, owner);
        ASSERT_NE(entry, nullptr) << c.className;
        EXPECT_STREQ(entry->getClassName(), c.className);
        EXPECT_TRUE(entry->isInstanceOf("CPInfo"));
        EXPECT_TRUE(entry->isInstanceOf("AbstractStructure"));
        EXPECT_FALSE(entry->isInstanceOf("Object"));
        EXPECT_EQ(entry->getTag(), int32_t(c.bytes[0]));
        EXPECT_EQ(entry->hashCode(), c.hash) << c.className;
        EXPECT_EQ(in.position, int32_t(c.bytes.size())) << c.className;
        EXPECT_EQ(tessaform_test::written(entry), c.bytes) << c.className;
        entry->release();
    }
}

TEST_F(ConstantPoolTest, GroupedKindsAnswerTheirBaseNames) {
    const uint8_t longBytes[] = {5, 0, 0, 0, 1, 0, 0, 0, 1};
    ByteCodeInput in{longBytes, 0, 9};
    CPInfo* c = readConstant(in, owner);
    EXPECT_TRUE(c->isInstanceOf("ConstantLargeNumeric"));
    EXPECT_FALSE(c->isInstanceOf("ConstantNumeric"));
    EXPECT_TRUE(c->isLargeNumeric());
    c->release();

    ConstantInterfaceMethodrefInfo* im = ConstantInterfaceMethodrefInfo::create();
    EXPECT_TRUE(im->isInstanceOf("ConstantReference"));
    im->release();
}

TEST_F(ConstantPoolTest, BootstrappedConstantsAndMethodHandleFollowTheFileOrder) {
    CPInfo* read[2] = {};
    for (uint8_t tag : {17, 18}) {
        const uint8_t bytes[] = {tag, 0, 5, 0, 7};
        ByteCodeInput in{bytes, 0, 5};
        auto* c = static_cast<ConstantBootstrappedInfo*>(readConstant(in, owner));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->bootstrap_method_attr_index, 5u);
        EXPECT_EQ(c->name_and_type_index, 7u);
        read[tag - 17] = c;
    }
    // A dynamic constant and an invokedynamic with the same indexes are different constants.
    EXPECT_FALSE(read[0]->equalsConstant(read[1]));
    EXPECT_FALSE(read[1]->equalsConstant(read[0]));
    ConstantDynamicInfo* same = ConstantDynamicInfo::create();
    same->bootstrap_method_attr_index = 5;
    same->name_and_type_index = 7;
    EXPECT_TRUE(same->equalsConstant(read[0]));
    same->release();
    read[0]->release();
    read[1]->release();

    const uint8_t mh[] = {15, 9, 0x01, 0x02};
    ByteCodeInput in2{mh, 0, 4};
    auto* h = static_cast<ConstantMethodHandleInfo*>(readConstant(in2, owner));
    EXPECT_EQ(h->reference_kind, 9u);
    EXPECT_EQ(h->reference_index, 0x102u);
    h->release();
}

TEST_F(ConstantPoolTest, UnknownTagsGiveNullAndAnErrorLine) {
    for (int tag : {2, 13, 14, 19, 20, 0, 0x7F, 0xFF}) {
        const uint8_t bytes[] = {uint8_t(tag), 0, 0};
        ByteCodeInput in{bytes, 0, 3};
        testing::internal::CaptureStderr();
        EXPECT_EQ(readConstant(in, owner), nullptr);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "[error]invalid constant pool entry with unknown tag " + std::to_string(int8_t(tag)) + "\n");
    }
    ByteCodeInput past{nullptr, 0, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(readConstant(past, owner), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[error]invalid constant pool entry with unknown tag -1\n");
}

TEST_F(ConstantPoolTest, EqualityIsByKindAndFieldsAndViewsEqualOwnedCopies) {
    const uint8_t bytes[] = {1, 0, 4, 'C', 'o', 'd', 'e', 'X', 'Y'};
    ByteCodeInput in{bytes, 0, 9};
    CPInfo* view = readConstant(in, owner);
    ConstantUtf8Info* copy = ConstantUtf8Info::createCopy(owner, "Code", 4);
    ConstantUtf8Info* other = ConstantUtf8Info::createCopy(owner, "Cod", 3);
    EXPECT_TRUE(view->equalsConstant(copy));
    EXPECT_TRUE(copy->equalsConstant(view));
    EXPECT_EQ(view->hashCode(), copy->hashCode());
    EXPECT_FALSE(copy->equalsConstant(other));
    EXPECT_EQ(copy->getBytes()[4], 0);  // owned copies are terminated
    view->release();
    copy->release();
    other->release();

    // Kinds that share a base are still different constants.
    ConstantMethodrefInfo* m = ConstantMethodrefInfo::create();
    ConstantInterfaceMethodrefInfo* im = ConstantInterfaceMethodrefInfo::create();
    m->class_index = im->class_index = 3;
    m->name_and_type_index = im->name_and_type_index = 5;
    EXPECT_FALSE(m->equalsConstant(im));
    ConstantIntegerInfo* i = ConstantIntegerInfo::create();
    ConstantFloatInfo* f = ConstantFloatInfo::create();
    i->bytes = f->bytes = 42;
    EXPECT_FALSE(i->equalsConstant(f));
    ConstantIntegerInfo* i2 = ConstantIntegerInfo::create();
    i2->bytes = 42;
    EXPECT_TRUE(i->equalsConstant(i2));
    for (CPInfo* c : std::vector<CPInfo*>{m, im, i, f, i2}) {
        c->release();
    }
}

TEST_F(ConstantPoolTest, VerboseTextsAreCutAndShareTheirBuffer) {
    std::string big(20000, 'q');
    ConstantUtf8Info* u = ConstantUtf8Info::createCopy(owner, big.c_str(), int32_t(big.size()));
    EXPECT_EQ(std::strlen(u->getVerbose()), 16383u);
    u->release();

    ConstantIntegerInfo* i = ConstantIntegerInfo::create();
    i->bytes = 0xBEEF;
    EXPECT_STREQ(i->getVerbose(), "bytes beef");
    ConstantLongInfo* l = ConstantLongInfo::create();
    l->high_bytes = 1;
    l->low_bytes = 0xA;
    const char* text = i->getVerbose();
    l->getVerbose();
    EXPECT_STREQ(text, "high 1 low a");
    i->release();
    l->release();
}

// A pool filled at once: grown once for all its constants, null slots
// passed over, and of two equal constants the later index is found, as
// putting them one by one leaves it.
TEST(ConstantPoolTable, FillFindsWhatPutFinds) {
    ClassFile* owner = ClassFile::create();
    std::vector<CPInfo*> pool = {nullptr};
    for (uint32_t n = 0; n < 30; ++n) {
        ConstantIntegerInfo* c = ConstantIntegerInfo::create();
        c->bytes = n % 20;  // 20 to 29 equal 0 to 9
        pool.push_back(c);
    }
    ConstantPoolTable filled;
    filled.fill(pool.data(), uint32_t(pool.size()));
    ConstantPoolTable put;
    for (uint32_t i = 1; i < pool.size(); ++i) {
        put.put(pool[i], i);
    }
    EXPECT_EQ(filled.count(), 30);
    EXPECT_GE(filled.threshold(), 30);
    for (uint32_t i = 1; i < pool.size(); ++i) {
        EXPECT_EQ(filled.find(pool[i]), put.find(pool[i])) << i;
    }
    EXPECT_EQ(filled.find(pool[1]), 21);
    EXPECT_EQ(filled.find(pool[15]), 15);
    for (CPInfo* c : pool) {
        if (c != nullptr) {
            c->release();
        }
    }
    ClassFile::release(owner);
}

TEST(ConstantPoolTable, GrowsAt75PercentAndReplacesEqualKeys) {
    ClassFile* owner = ClassFile::create();
    ConstantPoolTable table;
    EXPECT_EQ(table.bucketCount(), 11);
    EXPECT_EQ(table.threshold(), 8);
    std::vector<CPInfo*> keys;
    for (uint32_t n = 0; n < 9; ++n) {
        ConstantIntegerInfo* c = ConstantIntegerInfo::create();
        c->bytes = n * 11;  // all in one bucket before the rehash
        keys.push_back(c);
        EXPECT_EQ(table.put(c, n + 1), 0u);
    }
    EXPECT_EQ(table.bucketCount(), 23);
    EXPECT_EQ(table.threshold(), 17);
    EXPECT_EQ(table.count(), 9);
    for (uint32_t n = 0; n < 9; ++n) {
        EXPECT_EQ(table.find(keys[n]), int64_t(n + 1));
    }

    ConstantIntegerInfo* same = ConstantIntegerInfo::create();
    same->bytes = 33;
    EXPECT_EQ(table.put(same, 40), 4u);
    EXPECT_EQ(table.count(), 9);
    EXPECT_EQ(table.find(keys[3]), 40);

    table.clear();
    EXPECT_EQ(table.count(), 0);
    EXPECT_EQ(table.bucketCount(), 23);
    EXPECT_EQ(table.find(keys[3]), -1);
    EXPECT_EQ(table.put(keys[0], 7), 0u);  // entries come back from the free list
    EXPECT_EQ(table.find(keys[0]), 7);
    for (CPInfo* c : keys) {
        c->release();
    }
    same->release();
    ClassFile::release(owner);
}

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ClassFileTestSupport.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"
#include "tessaformc/structures/LineNumberTableAttribute_tf.h"
#include "tessaformc/structures/LocalVariableTableAttribute_tf.h"
#include "tessaformc/structures/SimpleAttributes_tf.h"

using namespace tessaform;
using namespace tessaform_test;

namespace {

class FixtureClass : public ::testing::Test {
protected:
    void SetUp() override {
        bytes = loadFixture("Annotated");
        ASSERT_FALSE(bytes.empty());
        cf = ClassFile::create();
        ByteCodeInput in = inputOver(bytes);
        cf->read(in);
        ASSERT_EQ(cf->getStatus(), 0);
    }
    void TearDown() override { ClassFile::release(cf); }

    MethodInfo* method(const char* name) {
        for (MethodInfo* m : cf->methods) {
            if (m->nameEquals(name)) return m;
        }
        return nullptr;
    }
    std::string attributeName(const AttributeInfo* a) {
        ConstantUtf8Info* u = cf->getUtf8(a->name_index);
        return utf8Text(u);
    }

    std::vector<uint8_t> bytes;
    ClassFile* cf = nullptr;
};

}  // namespace

TEST_F(FixtureClass, TypedAndRawAttributesAreFoundByClassName) {
    MethodInfo* sum = method("sum");
    ASSERT_NE(sum, nullptr);
    AttributeInfo* raw = sum->findAttribute("AttributeInfo");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(attributeName(raw), "RuntimeVisibleAnnotations");
    EXPECT_EQ(sum->findAttribute("ExceptionsAttribute"), nullptr);
    EXPECT_EQ(method("nativeMethod")->findAttribute("CodeAttribute"), nullptr);
    EXPECT_NE(method("guarded")->findAttribute("ExceptionsAttribute"), nullptr);

    MethodInfo* sorted = method("sorted");
    AttributeInfo* signature = sorted->findAttribute("AttributeInfo");
    ASSERT_NE(signature, nullptr);
    EXPECT_EQ(attributeName(signature), "Signature");
    // A raw attribute writes its body back from the class bytes.
    std::vector<uint8_t> w = written(signature);
    ASSERT_EQ(w.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(w.begin() + 6, w.end()), std::vector<uint8_t>(signature->_bytes, signature->_bytes + 2));

    auto* code = static_cast<CodeAttribute*>(sorted->findAttribute("CodeAttribute"));
    ASSERT_NE(code, nullptr);
    auto* lvtt = static_cast<LocalVariableTypeTableAttribute*>(code->findAttribute("LocalVariableTypeTableAttribute"));
    ASSERT_NE(lvtt, nullptr);
    bool genericLocal = false;
    for (LocalVariableTableEntry* e : lvtt->_entries) {
        ConstantUtf8Info* sig = cf->getUtf8(e->descriptor_index);
        genericLocal |= utf8Text(sig) == "Ljava/util/List<TT;>;";
    }
    EXPECT_TRUE(genericLocal);
}

TEST_F(FixtureClass, RemoveStackMapTablesKeepsTheOthersInOrder) {
    auto* code = static_cast<CodeAttribute*>(method("sum")->findAttribute("CodeAttribute"));
    ASSERT_NE(code, nullptr);
    AttributeInfo* smt = code->findStackMapTable();
    ASSERT_NE(smt, nullptr);
    std::vector<std::string> before, after;
    for (AttributeInfo* a : code->attributes) before.push_back(a->getClassName());
    int freeBefore = mervolant::Pooled<AttributeInfo>::freeCount();
    code->removeStackMapTables();
    for (AttributeInfo* a : code->attributes) after.push_back(a->getClassName());
    EXPECT_EQ(mervolant::Pooled<AttributeInfo>::freeCount(), freeBefore + 1);
    EXPECT_EQ(code->findStackMapTable(), nullptr);
    std::vector<std::string> expected;
    for (const std::string& n : before) {
        if (n != "AttributeInfo") expected.push_back(n);
    }
    EXPECT_EQ(after, expected);
    EXPECT_EQ(after.size(), before.size() - 1);
    EXPECT_EQ(after.front(), "LineNumberTableAttribute");
    code->removeStackMapTables();  // nothing left to drop
    EXPECT_EQ(code->attributes.size(), after.size());
}

TEST_F(FixtureClass, CodeLengthCountsCodeHandlersAndNestedAttributes) {
    auto* code = CodeAttribute::create();
    code->owner = cf;
    code->name_index = cf->addUtf8("Code");
    code->setCode(static_cast<uint8_t*>(std::calloc(20, 1)), 20);
    for (int i = 0; i < 3; ++i) {
        code->_exceptionTable.push_back(ExceptionTableEntry::create(0, 4, 8, 0));
    }
    auto* lines = LineNumberTableAttribute::create();
    lines->owner = cf;
    lines->name_index = cf->addUtf8("LineNumberTable");
    Bytes lineBytes;
    lineBytes.u2(2).u2(0).u2(10).u2(4).u2(11);
    ByteCodeInput in{lineBytes.b.data(), 0, int32_t(lineBytes.b.size())};
    lines->read(in);
    code->attributes.push_back(lines);
    EXPECT_EQ(lines->getAttributeLength(), 10);
    EXPECT_EQ(code->getAttributeLength(), 72);
    std::vector<uint8_t> w = written(code);
    EXPECT_EQ(w.size(), 78u);
    EXPECT_EQ((std::vector<uint8_t>(w.begin() + 2, w.begin() + 6)), (std::vector<uint8_t>{0, 0, 0, 72}));
    code->release();

    // Reuse clears what the previous use left: owned code, handlers, nested attributes.
    CodeAttribute* again = CodeAttribute::create();
    EXPECT_EQ(again, code);
    EXPECT_EQ(again->getCode(), nullptr);
    EXPECT_FALSE(again->_codeOwned);
    EXPECT_TRUE(again->_exceptionTable.empty());
    EXPECT_TRUE(again->attributes.empty());
    again->release();
}

TEST_F(FixtureClass, EmptyAndOwnedBodies) {
    DeprecatedAttribute* dep = DeprecatedAttribute::create();
    dep->name_index = 0x1234;
    EXPECT_EQ(written(dep), (std::vector<uint8_t>{0x12, 0x34, 0, 0, 0, 0}));
    dep->release();
    SyntheticAttribute* syn = SyntheticAttribute::create();
    syn->name_index = 7;
    EXPECT_EQ(written(syn), (std::vector<uint8_t>{0, 7, 0, 0, 0, 0}));
    syn->release();

    AttributeInfo* empty = AttributeInfo::createWithLength(0);
    empty->name_index = 9;
    ByteCodeInput in = inputOver(bytes);
    empty->read(in);
    EXPECT_EQ(empty->_bytes, nullptr);
    EXPECT_EQ(in.position, 0);
    EXPECT_EQ(written(empty), (std::vector<uint8_t>{0, 9, 0, 0, 0, 0}));

    uint8_t* block = static_cast<uint8_t*>(std::malloc(3));
    block[0] = 1; block[1] = 2; block[2] = 3;
    empty->setOwnedBytes(block, 3);
    EXPECT_EQ(written(empty), (std::vector<uint8_t>{0, 9, 0, 0, 0, 3, 1, 2, 3}));
    empty->release();
    EXPECT_EQ(empty->_ownedBytes, nullptr);
}

TEST(Attributes, TypedBodiesMustTakeTheirAnnouncedLength) {
    // A SourceFile attribute announcing 3 bytes, and one whose list runs past the end.
    Bytes pool;
    pool.utf8("SourceFile").utf8("X.java");  // #5, #6
    for (uint32_t announced : {1u, 3u, 0xFFFFFFF0u}) {
        Bytes body;
        body.u2(0).u2(0).u2(1).u2(5).u4(announced).u2(6);
        if (announced == 3) body.u1(0);
        std::vector<uint8_t> bytes = makeClass(pool, 2, body);
        testing::internal::CaptureStderr();
        RoundTrip r = fullRoundTrip(bytes);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.status, STATUS_MALFORMED) << announced;
        EXPECT_NE(err.find("[error]malformed class file: attribute SourceFile"), std::string::npos) << err;
    }
    Bytes good;
    good.u2(0).u2(0).u2(1).u2(5).u4(2).u2(6);
    EXPECT_EQ(fullRoundTrip(makeClass(pool, 2, good)).status, 0);
}

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ClassFileTestSupport.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"

using namespace tessaform;
using namespace tessaform_test;

namespace {

std::string memberName(const ClassMember* m) {
    return std::string(reinterpret_cast<const char*>(m->getName()), size_t(m->getNameLength()));
}

}  // namespace

TEST(ClassFile, BadMagicIsRefusedWithTheValueRead) {
    std::vector<uint8_t> bytes = makeClass(Bytes(), 0, emptyBody());
    bytes[3] = 0xBF;
    ClassFile* cf = ClassFile::create();
    ByteCodeInput in = inputOver(bytes);
    testing::internal::CaptureStderr();
    cf->read(in);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[error]Invalid magic number cafebabf instead of cafebabe\n");
    EXPECT_EQ(cf->getStatus(), STATUS_BAD_MAGIC);
    EXPECT_EQ(in.position, 4);
    EXPECT_TRUE(cf->constant_pool.empty());
    ClassFile::release(cf);
}

TEST(ClassFile, LongAndDoubleTakeTwoSlotsAndWriteBackTheirCount) {
    Bytes pool;
    pool.u1(5).u4(1).u4(2);        // #5 Long, #6 unused
    pool.utf8("after");            // #7
    pool.u1(6).u4(3).u4(4);        // #8 Double, #9 unused: the pool ends here
    std::vector<uint8_t> bytes = makeClass(pool, 5, emptyBody());
    ClassFile* cf = readClass(bytes);
    ASSERT_EQ(cf->getStatus(), 0);
    ASSERT_EQ(cf->constant_pool.size(), 10u);
    EXPECT_STREQ(cf->constant_pool[5]->getClassName(), "ConstantLongInfo");
    EXPECT_EQ(cf->constant_pool[6], nullptr);
    EXPECT_STREQ(cf->constant_pool[7]->getClassName(), "ConstantUtf8Info");
    EXPECT_EQ(cf->constant_pool[9], nullptr);
    EXPECT_EQ(writeClass(cf), bytes);
    ClassFile::release(cf);
}

TEST(ClassFile, ThisAndSuperClassAreChecked) {
    struct Case {
        uint32_t thisClass, superClass;
        int32_t status;
    } cases[] = {{0, 4, STATUS_BAD_THIS_CLASS}, {5, 4, STATUS_BAD_THIS_CLASS}, {2, 5, STATUS_BAD_SUPER_CLASS},
                 {2, 0, STATUS_OK}};
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = makeClass(Bytes(), 0, emptyBody());
        size_t at = bytes.size() - 6 - 6;  // this_class sits after the access flags
        bytes[at] = uint8_t(c.thisClass >> 8);
        bytes[at + 1] = uint8_t(c.thisClass);
        bytes[at + 2] = uint8_t(c.superClass >> 8);
        bytes[at + 3] = uint8_t(c.superClass);
        EXPECT_EQ(fullRoundTrip(bytes).status, c.status) << c.thisClass << " " << c.superClass;
    }
}

TEST(ClassFile, QuickReadKeepsMethodsOnlyAndTheBodyReadFillsTheSameObjects) {
    std::vector<uint8_t> bytes = loadFixture("Annotated");
    ASSERT_FALSE(bytes.empty()) << "fixture missing in " << fixtureDir();
    ClassFile* cf = ClassFile::create();
    ByteCodeInput in = inputOver(bytes);
    cf->readHeader(in);
    int32_t fieldsStart = in.position;
    cf->readQuick(in);
    ASSERT_EQ(cf->getStatus(), 0);
    EXPECT_TRUE(cf->fields.empty());
    EXPECT_TRUE(cf->attributes.empty());

    std::vector<MethodInfo*> quick = cf->methods;
    MethodInfo* sum = nullptr;
    MethodInfo* nativeMethod = nullptr;
    for (MethodInfo* m : quick) {
        EXPECT_TRUE(m->attributes.empty());
        if (memberName(m) == "sum") sum = m;
        if (memberName(m) == "nativeMethod") nativeMethod = m;
    }
    ASSERT_NE(sum, nullptr);
    ASSERT_NE(nativeMethod, nullptr);
    EXPECT_GT(sum->_codeLength, 0);
    EXPECT_EQ(nativeMethod->_codeLength, 0);
    EXPECT_EQ(nativeMethod->_codeLocation, nullptr);
    ASSERT_EQ(sum->_annotationNames.size(), 1u);
    EXPECT_EQ(utf8Text(sum->_annotationNames[0]), "LAnnotated$Marker;");

    ASSERT_EQ(cf->_classAnnotationNames.size(), 3u);
    EXPECT_EQ(utf8Text(cf->_classAnnotationNames[0]), "LAnnotated$Marker;");
    EXPECT_EQ(utf8Text(cf->_classAnnotationNames[1]), "LAnnotated$Everything;");
    EXPECT_EQ(utf8Text(cf->_classAnnotationNames[2]), "Ljava/lang/Deprecated;");

    ByteCodeInput body = inputOver(bytes, size_t(fieldsStart));
    cf->readBody(body);
    ASSERT_EQ(cf->getStatus(), 0);
    EXPECT_EQ(cf->methods, quick);
    EXPECT_FALSE(cf->fields.empty());
    auto* code = static_cast<CodeAttribute*>(sum->findAttribute("CodeAttribute"));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->getCode(), sum->_codeLocation);
    EXPECT_EQ(code->code_length, sum->_codeLength);
    EXPECT_EQ(sum->_annotationNames.size(), 1u);
    EXPECT_EQ(cf->_classAnnotationNames.size(), 3u);
    EXPECT_NE(cf->findAttribute("AttributeInfo"), nullptr);  // the class's annotations, kept raw
    EXPECT_EQ(writeClass(cf), bytes);
    ClassFile::release(cf);
}

TEST(ClassFile, FixturesRoundTripThroughBothReads) {
    for (const char* name : {"Annotated", "Annotated$Inner", "Annotated$Everything", "Empty", "Lambdas"}) {
        std::vector<uint8_t> bytes = loadFixture(name);
        ASSERT_FALSE(bytes.empty()) << name;
        RoundTrip full = fullRoundTrip(bytes);
        EXPECT_EQ(full.status, 0) << name;
        EXPECT_EQ(full.written, bytes) << name;
        RoundTrip staged = twoStageRoundTrip(bytes);
        EXPECT_EQ(staged.status, 0) << name;
        EXPECT_EQ(staged.written, bytes) << name;
    }
}

// Releasing a pool puts each entry on its own kind's free list (an owned one
// freeing its bytes), so that the next class read gets the same objects back
// in pool order.
TEST(ClassFile, AReleasedPoolIsHandedOutAgainInPoolOrder) {
    std::vector<uint8_t> bytes = loadFixture("Lambdas");
    ClassFile* cf = readClass(bytes);
    ASSERT_EQ(cf->getStatus(), 0);
    std::vector<CPInfo*> first = cf->constant_pool;
    cf->addUtf8("an owned text");
    ClassFile::release(cf);
    ClassFile* again = readClass(bytes);
    ASSERT_EQ(again, cf);
    EXPECT_EQ(again->constant_pool, first);
    EXPECT_EQ(writeClass(again), bytes);
    ClassFile::release(again);
}

TEST(ClassFile, AnnotationThatCannotBeSkippedStopsTheQuickRead) {
    Bytes pool;
    pool.utf8("RuntimeVisibleAnnotations").utf8("LFoo;");  // #5, #6
    Bytes body;
    body.u2(0).u2(0).u2(1);
    body.u2(5).u4(9).u2(1).u2(6).u2(1).u2(6).u1('x');
    std::vector<uint8_t> bytes = makeClass(pool, 2, body);
    ClassFile* cf = ClassFile::create();
    ByteCodeInput in = inputOver(bytes);
    cf->readHeader(in);
    testing::internal::CaptureStderr();
    cf->readQuick(in);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[error]unknown annotation element value tag 120\n");
    EXPECT_EQ(cf->getStatus(), STATUS_BAD_ANNOTATION);
    ClassFile::release(cf);

    // Two annotations whose types are Utf8 entries, kept in order.
    Bytes pool2;
    pool2.utf8("RuntimeVisibleAnnotations").utf8("LFoo;").utf8("LBar;");  // #5, #6, #7
    Bytes body2;
    body2.u2(0).u2(0).u2(1).u2(5).u4(10).u2(2).u2(6).u2(0).u2(7).u2(0);
    bytes = makeClass(pool2, 3, body2);
    cf = ClassFile::create();
    in = inputOver(bytes);
    cf->readHeader(in);
    cf->readQuick(in);
    ASSERT_EQ(cf->getStatus(), 0);
    ASSERT_EQ(cf->_classAnnotationNames.size(), 2u);
    EXPECT_EQ(cf->_classAnnotationNames[0], cf->constant_pool[6]);
    EXPECT_EQ(cf->_classAnnotationNames[1], cf->constant_pool[7]);
    ClassFile::release(cf);
}

TEST(ClassFile, IndexCheckRefusesTheClassAndTheProcessGoesOn) {
    std::vector<uint8_t> bytes = makeClass(Bytes().u1(8).u2(3), 1, emptyBody());  // #5 String
    ClassFile* cf = readClass(bytes);
    ASSERT_EQ(cf->getStatus(), 0);
    EXPECT_EQ(utf8Text(cf->getClassNameUtf8(4)), "java/lang/Object");
    EXPECT_EQ(utf8Text(cf->getClassNameUtf8(3)), "java/lang/Object");
    EXPECT_EQ(cf->getClassNameUtf8(5), nullptr);
    EXPECT_EQ(cf->getClassNameUtf8(0), nullptr);
    EXPECT_EQ(cf->getStatus(), 0);
    for (uint32_t bad : {0u, 6u}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(cf->getConstant(bad), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[error]invalid constant pool index " + std::to_string(bad) + "\n");
    }
    EXPECT_EQ(cf->getStatus(), STATUS_BAD_INDEX);
    EXPECT_TRUE(writeClass(cf).empty());  // a refused class is never written
    ClassFile::release(cf);
}

TEST(ClassFile, CachedIndexesAreFoundOrAddedOnce) {
    std::vector<uint8_t> bytes = makeClass(Bytes(), 0, emptyBody());
    ClassFile* cf = readClass(bytes);
    uint32_t smt = cf->getStackMapTableNameIndex();
    EXPECT_EQ(smt, 5u);
    EXPECT_EQ(utf8Text(static_cast<ConstantUtf8Info*>(cf->constant_pool[5])), "StackMapTable");
    CPInfo* saved = cf->constant_pool[5];
    cf->constant_pool[5] = nullptr;  // a second call must not scan
    EXPECT_EQ(cf->getStackMapTableNameIndex(), 5u);
    cf->constant_pool[5] = saved;
    uint32_t throwable = cf->getThrowableClassIndex();
    EXPECT_EQ(throwable, 7u);
    EXPECT_EQ(cf->getThrowableClassIndex(), 7u);
    EXPECT_EQ(cf->constant_pool.size(), 8u);
    ClassFile::release(cf);
}

TEST(ClassFile, PoolBeyond65535SlotsSetsStatus100) {
    std::vector<uint8_t> bytes = makeClass(Bytes(), 0, emptyBody());
    ClassFile* cf = readClass(bytes);
    char text[16];
    for (uint32_t n = 5; n <= 65534; ++n) {
        std::snprintf(text, sizeof text, "c%u", n);
        ASSERT_EQ(cf->addUtf8(text), n);
    }
    std::vector<uint8_t> full = writeClass(cf);
    EXPECT_EQ(cf->getStatus(), 0);
    EXPECT_EQ(fullRoundTrip(full).status, 0);
    EXPECT_EQ(cf->addUtf8("one more"), 65535u);
    writeClass(cf);
    EXPECT_EQ(cf->getStatus(), STATUS_POOL_OVERFLOW);
    ClassFile::release(cf);
}

TEST(ClassFile, ReusedObjectStartsClean) {
    std::vector<uint8_t> bytes = loadFixture("Annotated");
    ClassFile* cf = readClass(bytes);
    cf->getStackMapTableNameIndex();
    cf->getConstant(0);
    ClassFile::release(cf);
    ClassFile* again = ClassFile::create();
    EXPECT_EQ(again, cf);
    EXPECT_EQ(again->getStatus(), 0);
    EXPECT_TRUE(again->constant_pool.empty());
    EXPECT_TRUE(again->methods.empty());
    EXPECT_TRUE(again->fields.empty());
    EXPECT_TRUE(again->attributes.empty());
    EXPECT_TRUE(again->_classAnnotationNames.empty());
    EXPECT_EQ(again->_lookupTable.count(), 0);
    EXPECT_EQ(again->_stackMapTableNameIndex, 0xFFFFFFFFu);
    EXPECT_EQ(again->_throwableClassIndex, 0xFFFFFFFFu);
    EXPECT_EQ(again->owner, again);
    ClassFile::release(again);
}

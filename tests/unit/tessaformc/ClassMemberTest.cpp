#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ClassFileTestSupport.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"

using namespace tessaform;
using namespace tessaform_test;

namespace {

std::string utf8At(ClassFile* cf, uint32_t index) { return utf8Text(cf->getUtf8(index)); }

}  // namespace

TEST(ElementValues, EverySkipMovesOverExactlyItsBytes) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool ok;
    } cases[] = {
        {"int constant", {'I', 0, 1}, true},
        {"string constant", {'s', 0, 1}, true},
        {"class", {'c', 0, 1}, true},
        {"enum", {'e', 0, 1, 0, 2}, true},
        {"empty array", {'[', 0, 0}, true},
        {"array of two", {'[', 0, 2, 'Z', 0, 1, 'J', 0, 2}, true},
        {"nested annotation", {'@', 0, 5, 0, 1, 0, 6, 'e', 0, 1, 0, 2}, true},
        {"nested unknown tag", {'@', 0, 5, 0, 1, 0, 6, 'q'}, false},
        {"array with unknown tag", {'[', 0, 2, 'B', 0, 1, 'x'}, false},
        {"nothing left", {}, false},
    };
    for (const Case& c : cases) {
        ByteCodeInput in{c.bytes.data(), 0, int32_t(c.bytes.size())};
        testing::internal::CaptureStderr();
        bool ok = skipElementValue(in);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(in.position, int32_t(c.bytes.size())) << c.what;
            EXPECT_TRUE(err.empty()) << c.what;
        } else {
            EXPECT_NE(err.find("[error]unknown annotation element value tag "), std::string::npos) << c.what;
        }
    }
    const std::vector<uint8_t> annotation = {0, 9, 0, 1, 0, 6, '@', 0, 5, 0, 1, 0, 6, 'q'};
    ByteCodeInput in{annotation.data(), 0, int32_t(annotation.size())};
    testing::internal::CaptureStderr();
    EXPECT_EQ(readAnnotation(in), -1);
    testing::internal::GetCapturedStderr();
}

TEST(ElementValues, DeepNestingIsRefusedWithoutExhaustingTheStack) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 100000; ++i) {
        bytes.insert(bytes.end(), {'[', 0, 1});
    }
    bytes.insert(bytes.end(), {'I', 0, 1});
    ByteCodeInput in{bytes.data(), 0, int32_t(bytes.size())};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(skipElementValue(in));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("nested deeper"), std::string::npos);
}

TEST(ClassMember, QuickReadOfCodeAndAnnotationTypes) {
    // One method: a Code attribute with no code, then annotations whose type is a Class entry.
    Bytes pool;
    pool.utf8("m").utf8("()V").utf8("Code").utf8("RuntimeVisibleAnnotations").utf8("Foo");  // #5..#9
    pool.u1(7).u2(9);                                                                        // #10 Class Foo
    Bytes body;
    body.u2(0);
    body.u2(1).u2(0x0401).u2(5).u2(6).u2(2);
    body.u2(7).u4(12).u2(1).u2(1).u4(0).u2(0).u2(0);  // Code: no code, no handlers, no attributes
    body.u2(8).u4(6).u2(1).u2(10).u2(0);
    body.u2(0);
    std::vector<uint8_t> bytes = makeClass(pool, 6, body);

    ClassFile* cf = ClassFile::create();
    ByteCodeInput in = inputOver(bytes);
    cf->readHeader(in);
    int32_t fieldsStart = in.position;
    cf->readQuick(in);
    ASSERT_EQ(cf->getStatus(), 0);
    ASSERT_EQ(cf->methods.size(), 1u);
    MethodInfo* m = cf->methods[0];
    EXPECT_EQ(m->_codeLength, 0);
    EXPECT_EQ(m->_codeLocation, nullptr);
    ASSERT_EQ(m->_annotationNames.size(), 1u);
    EXPECT_EQ(m->_annotationNames[0], cf->constant_pool[9]);
    EXPECT_EQ(in.position, in.length);

    ByteCodeInput bodyIn = inputOver(bytes, size_t(fieldsStart));
    cf->readBody(bodyIn);
    ASSERT_EQ(cf->getStatus(), 0);
    auto* code = static_cast<CodeAttribute*>(m->findAttribute("CodeAttribute"));
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->getCode(), nullptr);
    EXPECT_EQ(code->max_stack, 1u);
    EXPECT_TRUE(code->_exceptionTable.empty());
    EXPECT_EQ(writeClass(cf), bytes);
    ClassFile::release(cf);
}

TEST(ClassMember, QuickReadRefusesACodeAttributeThatLies) {
    Bytes pool;
    pool.utf8("m").utf8("()V").utf8("Code");  // #5..#7
    for (uint32_t codeLength : {5u, 0xFFFFFFFFu}) {
        Bytes body;
        body.u2(0).u2(1).u2(0).u2(5).u2(6).u2(1);
        body.u2(7).u4(12).u2(1).u2(1).u4(codeLength).u2(0).u2(0);
        body.u2(0);
        std::vector<uint8_t> bytes = makeClass(pool, 3, body);
        ClassFile* cf = ClassFile::create();
        ByteCodeInput in = inputOver(bytes);
        cf->readHeader(in);
        testing::internal::CaptureStderr();
        cf->readQuick(in);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(cf->getStatus(), STATUS_MALFORMED) << codeLength;
        ClassFile::release(cf);
        testing::internal::CaptureStderr();
        EXPECT_EQ(fullRoundTrip(bytes).status, STATUS_MALFORMED) << codeLength;
        testing::internal::GetCapturedStderr();
    }
}

TEST(ConstantAdditions, ExistingConstantsAreFoundAndNewOnesGoAfterTheLastSlot) {
    std::vector<uint8_t> bytes = makeClass(Bytes(), 0, emptyBody());
    ClassFile* cf = readClass(bytes);
    ASSERT_EQ(cf->getStatus(), 0);
    ConstantUtf8Info::create()->release();  // so the copy below comes from the free list
    int freeUtf8 = mervolant::Pooled<ConstantUtf8Info>::freeCount();
    EXPECT_EQ(cf->addClass("java/lang/Object"), 4u);
    EXPECT_EQ(cf->constant_pool.size(), 5u);
    // The copy of the name came from the free list and went back to it.
    EXPECT_EQ(mervolant::Pooled<ConstantUtf8Info>::freeCount(), freeUtf8);
    EXPECT_EQ(cf->findOrAddClass("java/lang/Object"), 4u);
    EXPECT_EQ(cf->findOrAddClass("java/lang/Obj"), 6u);  // a prefix is another name
    EXPECT_EQ(utf8At(cf, 5), "java/lang/Obj");

    uint32_t dotted = cf->addUtf8("a/b/C", true);
    EXPECT_EQ(utf8At(cf, dotted), "a.b.C");
    EXPECT_EQ(cf->addUtf8("a.b.C"), dotted);
    EXPECT_EQ(cf->addUtf8("a/b/C"), dotted + 1);

    uint32_t nt = cf->addNameAndType("run", "()V");
    EXPECT_EQ(cf->addNameAndType("run", "()V"), nt);
    uint32_t ref = cf->addCallAgentFieldref();
    EXPECT_EQ(cf->addCallAgentFieldref(), ref);
    auto* fieldref = static_cast<ConstantFieldrefInfo*>(cf->getConstant(ref));
    EXPECT_STREQ(fieldref->getVerbose(), "java/lang/String");

    FieldInfo* f = ClassFile::createCallAgentField(cf);
    EXPECT_EQ(f->access_flags, 0x88u);
    EXPECT_TRUE(f->nameEquals("mervolantCallAgent"));
    EXPECT_TRUE(f->descriptorEquals("Z"));
    EXPECT_TRUE(f->attributes.empty());
    cf->fields.push_back(f);
    MethodInfo* m = MethodInfo::createMethod(cf, "__vyk_added", "()V", 0x0A);
    EXPECT_TRUE(m->nameEquals("__vyk_added"));
    EXPECT_EQ(m->owner, cf);
    cf->methods.push_back(m);

    testing::internal::CaptureStdout();
    f->debugPrint("p");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[debug]p field with access flags 0088, name_index " + std::to_string(f->name_index) +
                  ", descriptor_index " + std::to_string(f->descriptor_index) + ", 0 attributes\n");

    // The changed class reads back with what was added.
    std::vector<uint8_t> written = writeClass(cf);
    ClassFile* back = readClass(written);
    ASSERT_EQ(back->getStatus(), 0);
    ASSERT_EQ(back->fields.size(), 1u);
    EXPECT_TRUE(back->fields[0]->nameEquals("mervolantCallAgent"));
    ASSERT_EQ(back->methods.size(), 1u);
    EXPECT_TRUE(back->methods[0]->descriptorEquals("()V"));
    EXPECT_EQ(writeClass(back), written);
    ClassFile::release(back);
    ClassFile::release(cf);
}

TEST(ConstantAdditions, AfterALongThatEndsThePoolTheSecondSlotStaysFree) {
    ClassFile* cf = ClassFile::create();
    cf->constant_pool.assign(21, nullptr);
    ConstantLongInfo* l = ConstantLongInfo::create();
    l->owner = cf;
    cf->constant_pool[20] = l;
    EXPECT_EQ(cf->addUtf8("next"), 22u);
    EXPECT_EQ(cf->constant_pool[21], nullptr);
    ConstantDoubleInfo* d = ConstantDoubleInfo::create();
    d->owner = cf;
    EXPECT_EQ(cf->addConstant(d), 23u);
    EXPECT_EQ(cf->addUtf8("after double"), 25u);
    ClassFile::release(cf);
}

TEST(ConstantAdditions, AnUnreadBodyStillFindsTheClassConstants) {
    std::vector<uint8_t> bytes = makeClass(Bytes(), 0, emptyBody());
    ClassFile* cf = ClassFile::create();
    ByteCodeInput in = inputOver(bytes);
    cf->readHeader(in);
    EXPECT_EQ(cf->addClass("java/lang/Object"), 4u);
    EXPECT_EQ(cf->addUtf8("X"), 1u);
    EXPECT_EQ(cf->constant_pool.size(), 5u);
    ClassFile::release(cf);
}

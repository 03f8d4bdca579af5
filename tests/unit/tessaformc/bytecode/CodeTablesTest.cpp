#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tessaformc/ClassFileTestSupport.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/CodeInsertion_tf.h"
#include "tessaformc/bytecode/ImmediateShortInstruction_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"
#include "tessaformc/bytecode/StackMapTable_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"
#include "tessaformc/structures/LineNumberTableAttribute_tf.h"
#include "tessaformc/structures/LocalVariableTableAttribute_tf.h"

namespace tessaform {
namespace {

using tessaform_test::Bytes;
using Code = std::vector<std::uint8_t>;

// 0 iconst_0, 1 istore_1, 2 iload_1, 3 ifeq 9, 6 iinc 1 1, 9 return
const Code kCode = {0x03, 0x3C, 0x1B, 0x99, 0x00, 0x06, 0x84, 0x01, 0x01, 0xB1};

struct MethodShape {
    std::uint32_t access = 0x0008;
    std::string descriptor = "()V";
    std::vector<std::uint32_t> handler = {2, 10, 9, 0};  // start, end, handler, type
    Code stackMap;                                       // empty: no StackMapTable
    // A second LineNumberTable (0, 9) and LocalVariableTable (2, 8), and a
    // LocalVariableTypeTable (2, 8) in front of each LocalVariableTable (#13).
    bool moreTables = false;
};

// A class X (version 52) with one method m holding kCode, an exception
// entry, a LineNumberTable (0, 6, 9), a LocalVariableTable entry (2, 8) and
// optionally a StackMapTable.
//   #5 "m" #6 descriptor #7 "Code" #8 "LineNumberTable" #9 "LocalVariableTable"
//   #10 "StackMapTable" #11 "x" #12 "I"
std::vector<std::uint8_t> makeMethodClass(const MethodShape& spec) {
    Bytes pool;
    pool.utf8("m").utf8(spec.descriptor).utf8("Code").utf8("LineNumberTable").utf8("LocalVariableTable");
    pool.utf8("StackMapTable").utf8("x").utf8("I");
    Bytes nested;
    nested.u2(8).u4(2 + 3 * 4).u2(3).u2(0).u2(1).u2(6).u2(2).u2(9).u2(3);
    std::uint32_t nestedCount = 2;
    if (spec.moreTables) {
        pool.utf8("LocalVariableTypeTable");
        nested.u2(13).u4(2 + 10).u2(1).u2(2).u2(8).u2(11).u2(12).u2(1);
        nested.u2(9).u4(2 + 10).u2(1).u2(2).u2(8).u2(11).u2(12).u2(1);
        nested.u2(8).u4(2 + 2 * 4).u2(2).u2(0).u2(4).u2(9).u2(5);
        nested.u2(13).u4(2 + 10).u2(1).u2(2).u2(8).u2(11).u2(12).u2(1);
        nestedCount += 4;
    }
    nested.u2(9).u4(2 + 10).u2(1).u2(2).u2(8).u2(11).u2(12).u2(1);
    if (!spec.stackMap.empty()) {
        nested.u2(10).u4(std::uint32_t(spec.stackMap.size())).raw(spec.stackMap);
        ++nestedCount;
    }
    Bytes code;
    code.u2(2).u2(2).u4(std::uint32_t(kCode.size())).raw(kCode);
    code.u2(1).u2(spec.handler[0]).u2(spec.handler[1]).u2(spec.handler[2]).u2(spec.handler[3]);
    code.u2(nestedCount).raw(nested.b);
    Bytes body;
    body.u2(0).u2(1).u2(spec.access).u2(5).u2(6).u2(1).u2(7).u4(std::uint32_t(code.b.size())).raw(code.b).u2(0);
    return tessaform_test::makeClass(pool, spec.moreTables ? 9 : 8, body);
}

class MethodFixture {
public:
    explicit MethodFixture(const MethodShape& spec) : bytes_(makeMethodClass(spec)) {
        cf = ClassFile::create();
        ByteCodeInput in{bytes_.data(), 0, std::int32_t(bytes_.size())};
        cf->read(in);
        EXPECT_EQ(cf->getStatus(), 0);
        method = cf->methods.at(0);
        code = static_cast<CodeAttribute*>(method->findAttribute("CodeAttribute"));
        old = tessaform_test::readWithPlaceholder(code->getCode(), code->getCodeLength());
    }
    ~MethodFixture() {
        // After insertCode the instructions belong to its result (or were released on failure).
        if (inserted_) {
            gInstructionListPool.release(old);
        } else {
            releaseInstructionList(old);
        }
        for (InsertionPoint* p : points) {
            InsertionPoint::release(p);
        }
        ClassFile::release(cf);
    }
    MethodFixture(const MethodFixture&) = delete;
    MethodFixture& operator=(const MethodFixture&) = delete;

    void add(std::int32_t index, std::initializer_list<AbstractInstruction*> before,
             std::initializer_list<AbstractInstruction*> after, bool flag) {
        InstructionList* b = gCodeListPool.get();
        b->assign(before);
        InstructionList* a = gCodeListPool.get();
        a->assign(after);
        points.push_back(InsertionPoint::create(index, b, a, flag));
    }

    // insertCode; on success writes the code into the attribute and answers 0.
    std::int32_t insert(std::int32_t handlerLength = 0, bool thisInitialized = false, bool withParameters = false) {
        std::int32_t status = -1;
        inserted_ = true;
        InstructionList* result =
            insertCode(old, &points, code, method, handlerLength, -1, &status, thisInitialized, withParameters);
        if (result != nullptr) {
            tessaform_test::storeCode(code, result);
        }
        return status;
    }

    // The start offsets of every LineNumberTable, one table after the other.
    std::vector<std::uint32_t> lineStarts() const {
        std::vector<std::uint32_t> out;
        for (AttributeInfo* a : code->attributes) {
            if (std::strcmp(a->getClassName(), "LineNumberTableAttribute") == 0) {
                for (auto* e : static_cast<LineNumberTableAttribute*>(a)->_entries) {
                    out.push_back(e->start_pc);
                }
            }
        }
        return out;
    }
    // Start and length of the first entry of every table of the kind, in attribute order.
    template <class Table = LocalVariableTableAttribute>
    std::vector<std::uint32_t> localRanges() const {
        std::vector<std::uint32_t> out;
        for (AttributeInfo* a : code->attributes) {
            if (std::strcmp(a->getClassName(), Table().getClassName()) == 0) {
                auto* e = static_cast<Table*>(a)->_entries.at(0);
                out.insert(out.end(), {e->start_pc, e->length});
            }
        }
        return out;
    }
    std::vector<std::uint32_t> handlerEntry(std::size_t i = 0) const {
        const ExceptionTableEntry* e = code->_exceptionTable.at(i);
        return {e->start_pc, e->end_pc, e->handler_pc};
    }
    std::vector<std::uint32_t> localRange() const { return localRanges(); }
    Code stackMap() const {
        AttributeInfo* t = code->findStackMapTable();
        return t == nullptr ? Code{} : Code(t->getBytes(), t->getBytes() + t->getAttributeLength());
    }

    ClassFile* cf;
    MethodInfo* method;
    CodeAttribute* code;
    InstructionList* old;
    std::vector<InsertionPoint*> points;

private:
    std::vector<std::uint8_t> bytes_;
    bool inserted_ = false;
};

TEST(CodeTables, TablesFollowTheirInstructions) {
    MethodFixture f{MethodShape{}};
    // Entry code in front of the placeholder; a 4-byte sequence flagged in front of the return.
    f.add(0, {SimpleInstruction::create(3), SimpleInstruction::create(87)}, {}, false);
    f.add(6, {ImmediateShortInstruction::create(17, 1), SimpleInstruction::create(87)}, {}, true);
    ASSERT_EQ(f.insert(), 0);
    // iconst_0@0 pop@1 nop@2 iconst_0@3 istore_1@4 iload_1@5 ifeq@6 iinc@9 sipush@12 pop@15 return@16
    EXPECT_EQ(f.code->getCodeLength(), 17);
    EXPECT_EQ(f.code->getCode()[7], 0x00);
    EXPECT_EQ(f.code->getCode()[8], 0x06);  // ifeq lands on the flagged sipush
    // The end behind the last instruction stays one byte behind the return itself.
    EXPECT_EQ(f.handlerEntry(), (std::vector<std::uint32_t>{5, 17, 12}));
    // Offset 0 stays on the method's first instruction, not the placeholder.
    EXPECT_EQ(f.lineStarts(), (std::vector<std::uint32_t>{3, 9, 12}));
    EXPECT_EQ(f.localRange(), (std::vector<std::uint32_t>{5, 12}));  // stretched to the end of the new code
}

TEST(CodeTables, EveryTableOfAKindFollowsTheCode) {
    MethodShape spec;
    spec.moreTables = true;
    MethodFixture f{spec};
    f.add(0, {SimpleInstruction::create(3), SimpleInstruction::create(87)}, {}, false);
    f.add(6, {ImmediateShortInstruction::create(17, 1), SimpleInstruction::create(87)}, {}, true);
    ASSERT_EQ(f.insert(), 0);
    EXPECT_EQ(f.lineStarts(), (std::vector<std::uint32_t>{3, 9, 12, 3, 12}));
    EXPECT_EQ(f.localRange(), (std::vector<std::uint32_t>{5, 12, 5, 12}));
    EXPECT_EQ(f.localRanges<LocalVariableTypeTableAttribute>(), (std::vector<std::uint32_t>{5, 12, 5, 12}));
}

TEST(CodeTables, UnmappableExceptionEntryChangesNothing) {
    MethodShape spec;
    spec.handler = {4, 10, 9, 0};  // starts inside the ifeq
    MethodFixture f{spec};
    f.add(2, {SimpleInstruction::create(0)}, {}, false);
    EXPECT_EQ(f.insert(), kInsertionBadExceptionTable);
    EXPECT_EQ(f.code->getCodeLength(), 10);
    EXPECT_EQ(f.handlerEntry(), (std::vector<std::uint32_t>{4, 10, 9}));
    EXPECT_EQ(f.lineStarts(), (std::vector<std::uint32_t>{0, 6, 9}));
}

TEST(CodeTables, FailedStackMapRewriteFailsTheInsertion) {
    MethodShape spec;
    spec.stackMap = {0, 1, 4};  // a frame inside the ifeq
    MethodFixture f{spec};
    f.add(2, {SimpleInstruction::create(0)}, {}, false);
    EXPECT_EQ(f.insert(), kInsertionBadStackMap);
    EXPECT_EQ(f.code->getCodeLength(), 10);
    EXPECT_EQ(f.stackMap(), spec.stackMap);
    EXPECT_EQ(f.handlerEntry(), (std::vector<std::uint32_t>{2, 10, 9}));
    EXPECT_EQ(f.lineStarts(), (std::vector<std::uint32_t>{0, 6, 9}));
    EXPECT_EQ(f.localRange(), (std::vector<std::uint32_t>{2, 8}));
}

// The catch-all handler's frame holds what the flags ask for only where the
// protected code keeps it: kCode stores an int into slot 1 (istore_1), and a
// frame of the method may declare fewer locals.
TEST(CodeTables, HandlerFrameLocalsAreWhatTheProtectedCodeKeeps) {
    struct Case {
        const char* what;
        std::uint32_t access;
        const char* descriptor;
        bool thisInitialized;
        bool withParameters;
        Code locals;  // number_of_locals and the locals; indexes 13.. are added Class constants
        Code stackMap = {};
    };
    const Case cases[] = {
        {"static, nothing to hold", 0x0008, "()V", true, true, {0, 0}},
        {"no flags", 0x0000, "(I)V", false, false, {0, 0}},
        {"int parameter kept by the int store", 0x0000, "(I)V", true, true, {0, 2, 7, 0, 2, 1}},
        {"String overwritten by the int store", 0x0000, "(Ljava/lang/String;J)V", true, true, {0, 3, 7, 0, 2, 0, 4}},
        {"array overwritten, this not asked for", 0x0000, "([IDF)V", false, true, {0, 4, 0, 0, 3, 2}},
        {"int store into half a long", 0x0000, "(J)V", true, true, {0, 1, 7, 0, 2}},
        {"frame chops the float", 0x0000, "(IF)V", true, true, {0, 2, 7, 0, 2, 1}, {0, 1, 250, 0, 9}},
        {"frame without locals", 0x0000, "(IF)V", true, true, {0, 0}, {0, 1, 255, 0, 9, 0, 0, 0, 0}},
        {"frame keeps the float", 0x0000, "(IF)V", true, true, {0, 3, 7, 0, 2, 1, 2},
         {0, 1, 255, 0, 9, 0, 3, 7, 0, 2, 1, 2, 0, 0}},
        {"frame names another class for this", 0x0000, "(I)V", true, true, {0, 2, 0, 1},
         {0, 1, 255, 0, 9, 0, 2, 7, 0, 4, 1, 0, 0}},
        {"constructor: this is not initialized on entry", 0x0000, "(I)V", true, true, {0, 2, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MethodShape spec;
        spec.access = c.access;
        spec.descriptor = c.descriptor;
        spec.stackMap = c.stackMap;
        MethodFixture f{spec};
        if (std::string(c.what).rfind("constructor", 0) == 0) {
            f.method->name_index = f.cf->addUtf8("<init>");
        }
        f.add(6, {}, {SimpleInstruction::create(191)}, false);
        ASSERT_EQ(f.insert(1, c.thisInitialized, c.withParameters), 0);
        std::uint32_t throwable = f.cf->getThrowableClassIndex();
        Code expected = {0, 1, 255, 0, 11};  // the handler at 11, behind the return at 10
        if (!c.stackMap.empty()) {
            // The old frame moves with the return from 9 to 10; the handler's delta is then 0.
            Code frame(c.stackMap.begin() + 2, c.stackMap.end());
            frame[2] = 10;
            expected = {0, 2};
            expected.insert(expected.end(), frame.begin(), frame.end());
            expected.insert(expected.end(), {255, 0, 0});
        }
        expected.insert(expected.end(), c.locals.begin(), c.locals.end());
        expected.insert(expected.end(), {0, 1, 7, std::uint8_t(throwable >> 8), std::uint8_t(throwable)});
        EXPECT_EQ(f.stackMap(), expected);
        AttributeInfo* table = f.code->findStackMapTable();
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->name_index, 10u);
    }
}

// A handler whose own code reads a local that the protected code does not
// keep cannot be given a frame: the method keeps its code and tables.
TEST(CodeTables, HandlerReadingAnOverwrittenLocalFailsTheInsertion) {
    struct Case {
        const char* descriptor;
        std::int32_t load;  // the handler's load in front of its athrow
        std::int32_t status;
    };
    const Case cases[] = {
        {"(Ljava/lang/String;)V", 0x2B /* aload_1 */, kInsertionHandlerLocals},
        {"(J)V", 0x1F /* lload_1 */, kInsertionHandlerLocals},
        {"(I)V", 0x1B /* iload_1 */, kInsertionOk},
        {"(Ljava/lang/String;)V", 0x2A /* aload_0 */, kInsertionOk},
        {"(Ljava/lang/String;)V", 0x2C /* aload_2: not a requested local */, kInsertionOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.descriptor) + " load " + std::to_string(c.load));
        MethodShape spec;
        spec.access = 0;
        spec.descriptor = c.descriptor;
        MethodFixture f{spec};
        std::int32_t pop = c.load == 0x1F ? 0x58 : 0x57;  // pop2 for a long
        f.add(6, {}, {SimpleInstruction::create(c.load), SimpleInstruction::create(pop), SimpleInstruction::create(191)},
              false);
        EXPECT_EQ(f.insert(3, true, true), c.status);
        if (c.status != kInsertionOk) {
            EXPECT_EQ(f.code->getCodeLength(), 10);
            EXPECT_EQ(f.stackMap(), Code{});
            EXPECT_EQ(f.lineStarts(), (std::vector<std::uint32_t>{0, 6, 9}));
        }
    }
}

TEST(CodeTables, DefaultStackMapTableReplacesTheBody) {
    MethodShape spec;
    spec.stackMap = {0, 1, 9};
    MethodFixture f{spec};
    std::size_t attributes = f.code->attributes.size();
    createDefaultStackMapTable(f.code);
    EXPECT_EQ(f.stackMap(), (Code{0, 1, 10}));
    EXPECT_EQ(f.code->attributes.size(), attributes);
}

TEST(CodeTables, WriteClassFileGivesNoBytesForARefusedClass) {
    std::vector<std::uint8_t> bytes = makeMethodClass(MethodShape{});
    MethodFixture f{MethodShape{}};
    std::uint8_t* out = nullptr;
    std::int32_t n = writeClassFile(&out, f.cf);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + n), bytes);
    std::free(out);
    f.cf->setStatus(STATUS_POOL_OVERFLOW);
    EXPECT_EQ(writeClassFile(&out, f.cf), 0);
    EXPECT_EQ(out, nullptr);
}

}  // namespace
}  // namespace tessaform

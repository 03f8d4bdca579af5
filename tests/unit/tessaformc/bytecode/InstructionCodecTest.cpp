#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tessaformc/ClassFileTestSupport.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/ImmediateByteInstruction_tf.h"
#include "tessaformc/bytecode/ImmediateShortInstruction_tf.h"
#include "tessaformc/bytecode/InstructionDispatch_tf.h"
#include "tessaformc/bytecode/LookupSwitchInstruction_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"
#include "tessaformc/bytecode/TableSwitchInstruction_tf.h"

namespace tessaform {
namespace {

using Bytes = std::vector<std::uint8_t>;

using tessaform_test::encode;

struct RoundTrip {
    const char* name;
    Bytes code;
    std::size_t instructions;
};

// Code that decodes and encodes back to the same bytes: every operand layout,
// and switches at each padding.
TEST(InstructionCodec, ReencodesByteIdentically) {
    const RoundTrip cases[] = {
        {"wide iload 300", {0xC4, 0x15, 0x01, 0x2C}, 2},
        {"wide iinc 300 by 65535", {0xC4, 0x84, 0x01, 0x2C, 0xFF, 0xFF}, 2},
        {"bipush -1, iinc 1 by -1", {0x10, 0xFF, 0x84, 0x01, 0xFF}, 2},
        {"sipush, ldc, ldc_w", {0x11, 0x80, 0x01, 0x12, 0x07, 0x13, 0x01, 0x02}, 3},
        {"invokeinterface, invokedynamic", {0xB9, 0x00, 0x05, 0x02, 0x00, 0xBA, 0x00, 0x09, 0x00, 0x00}, 2},
        {"multianewarray, goto_w back", {0xC5, 0x00, 0x03, 0x02, 0xC8, 0xFF, 0xFF, 0xFF, 0xFC}, 2},
        {"ifeq back, goto forward", {0x99, 0xFF, 0xFE, 0xA7, 0x00, 0x03, 0xB1}, 3},
        {"tableswitch at 0 (3 pad)",
         {0xAA, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 20, 0, 0, 0, 20, 0xB1}, 2},
        {"tableswitch at 3 (no pad)",
         {0x00, 0x00, 0x00, 0xAA, 0, 0, 0, 17, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 17, 0xB1}, 5},
        {"tableswitch at 1, high below low",
         {0x00, 0xAA, 0, 0, 0, 0, 0, 15, 0, 0, 0, 5, 0, 0, 0, 4, 0xB1}, 3},
        {"lookupswitch at 2, two pairs",
         {0x00, 0x00, 0xAB, 0, 0, 0, 0, 26, 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 26, 0, 0, 0, 9, 0, 0, 0, 26,
          0xB1},
         4},
        {"lookupswitch with npairs 0", {0xAB, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 0, 0xB1}, 2},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.name);
        InstructionList* list = readByteCode(c.code.data(), std::int32_t(c.code.size()), nullptr, 0);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->size(), c.instructions);
        EXPECT_EQ(encode(*list), c.code);
        releaseInstructionList(list);
    }
}

// Every kind, plain and wide: the direct size and write of the hot loops agree
// with the virtual ones, and a released list's objects come back, each on its
// own class's free list, in list order.
TEST(InstructionCodec, DirectOperationsMatchTheVirtualOnes) {
    const Bytes code = {0, 0x15, 5, 0xC4, 0x15, 1, 0x2C, 0x84, 1, 0xFF, 0xC4, 0x84, 1, 0x2C, 0xFF, 0xFF, 0x99, 0, 3,
                        0x11, 0x80, 1, 0xB9, 0, 5, 2, 0, 0xC5, 0, 3, 2, 0xC8, 0, 0, 0, 5, 0xAA, 0, 0, 0, 0, 0, 0,
                        0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x14, 0xAB, 0, 0, 0, 0, 0, 0, 0x14, 0, 0, 0, 1, 0, 0,
                        0, 7, 0, 0, 0, 0x14, 0xB1};
    InstructionList* list = readByteCode(code.data(), std::int32_t(code.size()), nullptr, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 15u);
    std::vector<AbstractInstruction*> objects(list->begin(), list->end());
    for (const AbstractInstruction* insn : *list) {
        SCOPED_TRACE(insn->getClassName());
        EXPECT_EQ(instructionSize(insn), insn->getSize());
        ByteCodeOutput direct;
        ByteCodeOutput virtualWrite;
        writeInstruction(insn, direct);
        insn->write(virtualWrite);
        EXPECT_EQ(Bytes(direct.data, direct.data + direct.size),
                  Bytes(virtualWrite.data, virtualWrite.data + virtualWrite.size));
        direct.freeBuffer();
        virtualWrite.freeBuffer();
    }
    releaseInstructionList(list);
    InstructionList* again = readByteCode(code.data(), std::int32_t(code.size()), nullptr, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::vector<AbstractInstruction*>(again->begin(), again->end()), objects);
    EXPECT_EQ(encode(*again), code);
    releaseInstructionList(again);
}

TEST(InstructionCodec, DecodesOperandsAndSizes) {
    const Bytes code = {0xC4, 0x15, 0x01, 0x2C, 0x10, 0xFF, 0x00, 0x00, 0x00, 0xAA, 0, 0, 0, 0, 0, 9,
                        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 9};
    InstructionList* list = readByteCode(code.data(), std::int32_t(code.size()), nullptr, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 7u);
    EXPECT_TRUE((*list)[0]->isInstanceOf("SimpleInstruction"));
    auto* iload = static_cast<ImmediateByteInstruction*>((*list)[1]);
    EXPECT_TRUE(iload->wide);
    EXPECT_EQ(iload->immediate, 300);
    EXPECT_EQ(iload->getSize(), 3);
    EXPECT_EQ(iload->pc, 1);
    auto* bipush = static_cast<ImmediateByteInstruction*>((*list)[2]);
    EXPECT_FALSE(bipush->wide);
    EXPECT_EQ(bipush->immediate, 255);
    auto* sw = static_cast<TableSwitchInstruction*>((*list)[6]);
    EXPECT_EQ(sw->pc, 9);
    EXPECT_EQ(sw->getSize(), 17);  // padding is never counted
    EXPECT_EQ(sw->jumpOffsets, std::vector<std::int32_t>{9});
    releaseInstructionList(list);
}

TEST(InstructionCodec, ClassNamesAndInstanceTests) {
    InstructionList* list = nullptr;
    const Bytes code = {0x84, 0x01, 0x01, 0xB9, 0x00, 0x01, 0x01, 0x00, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    list = readByteCode(code.data(), std::int32_t(code.size()), nullptr, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_STREQ((*list)[0]->getClassName(), "IncrementInstruction");
    EXPECT_TRUE((*list)[0]->isInstanceOf("ImmediateByteInstruction"));
    EXPECT_TRUE((*list)[1]->isInstanceOf("ImmediateShortInstruction"));
    EXPECT_STREQ((*list)[1]->getClassName(), "InvokeInterfaceInstruction");
    EXPECT_TRUE((*list)[2]->isInstanceOf("PaddedInstruction"));
    EXPECT_TRUE((*list)[2]->isInstanceOf("AbstractInstruction"));
    EXPECT_FALSE((*list)[2]->isInstanceOf("TableSwitchInstruction"));
    EXPECT_FALSE((*list)[0]->isInstanceOf("Object"));
    releaseInstructionList(list);
}

TEST(InstructionCodec, LeadingInstructionsAndCutOffCode) {
    SimpleInstruction* nop = SimpleInstruction::create(0);
    AbstractInstruction* leading[] = {nop};
    InstructionList* list = readByteCode(nullptr, 0, leading, 1);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0], nop);
    releaseInstructionList(list);

    // A sipush cut after its first operand byte: the missing byte reads as 0xFF.
    const Bytes cut = {0x00, 0x11, 0x12};
    list = readByteCode(cut.data(), 3, nullptr, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(static_cast<ImmediateShortInstruction*>((*list)[1])->immediate, 0x12FF);
    releaseInstructionList(list);
}

TEST(InstructionCodec, RefusesUndecodableCode) {
    const std::vector<Bytes> bad = {
        {0x00, 0xCB},                                        // opcode 203
        {0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF},  // tableswitch of 2^31 offsets
        {0xAB, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x10, 0, 0},        // lookupswitch whose pairs are missing
    };
    for (const Bytes& code : bad) {
        testing::internal::CaptureStderr();
        InstructionList* list = readByteCode(code.data(), std::int32_t(code.size()), nullptr, 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(err.rfind("[error]", 0), 0u) << err;
    }
    testing::internal::CaptureStderr();
    readByteCode(bad[0].data(), 2, nullptr, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[error]invalid opcode cb\n");
}

TEST(InstructionCodec, ReusedLookupSwitchStartsWithoutPairs) {
    const Bytes two = {0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1};
    InstructionList* list = readByteCode(two.data(), std::int32_t(two.size()), nullptr, 0);
    ASSERT_NE(list, nullptr);
    auto* first = static_cast<LookupSwitchInstruction*>((*list)[0]);
    ASSERT_EQ(first->pairs->size(), 2u);
    releaseInstructionList(list);
    EXPECT_TRUE(first->pairs->empty());

    const Bytes none = {0xAB, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0};
    list = readByteCode(none.data(), std::int32_t(none.size()), nullptr, 0);
    ASSERT_NE(list, nullptr);
    auto* again = static_cast<LookupSwitchInstruction*>((*list)[0]);
    EXPECT_EQ(again, first);  // taken from the free list
    EXPECT_TRUE(again->pairs->empty());
    EXPECT_EQ(again->defaultOffset, 5);
    releaseInstructionList(list);
}

TEST(InstructionCodec, ContainsArrayAllocation) {
    struct Case {
        const char* name;
        Bytes code;
        bool expected;
    };
    const Case cases[] = {
        {"empty", {}, false},
        {"wide iinc whose operands look like newarray, return", {0xC4, 0x84, 0x00, 0xBC, 0x00, 0xBC, 0xB1}, false},
        {"newarray after a lookupswitch",
         {0x00, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0xBC, 0, 0, 0, 0, 0xBC, 0x0A}, true},
        {"anewarray after a tableswitch", {0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBD, 0xBD, 0, 1},
         true},
        {"multianewarray", {0x03, 0xC5, 0x00, 0x01, 0x01}, true},
        {"bipush operand 188", {0x10, 0xBC, 0xB1}, false},
        {"invalid opcode first", {0xFE - 2, 0xBC}, false},
        {"switch header cut off", {0xAB, 0, 0, 0, 0xBC}, false},
        {"negative npairs", {0xAB, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(containsArrayAllocation(c.code.data(), std::int32_t(c.code.size())), c.expected);
        testing::internal::GetCapturedStderr();
    }
}

}  // namespace
}  // namespace tessaform

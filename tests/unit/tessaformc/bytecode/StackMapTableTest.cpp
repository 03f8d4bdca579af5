#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/CodeLayout_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"
#include "tessaformc/bytecode/StackMapTable_tf.h"

namespace tessaform {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Insertion {
    std::int32_t index;
    std::int32_t count;
    bool targetsInsertedCode;
};

// The layout of `oldNops` one-byte instructions after inserting nops at the given points.
class NopRelocation {
public:
    NopRelocation(std::int32_t oldNops, const std::vector<Insertion>& insertions) {
        old_ = gInstructionListPool.get();
        for (std::int32_t i = 0; i < oldNops; ++i) {
            AbstractInstruction* nop = SimpleInstruction::create(0);
            nop->pc = i;
            old_->push_back(nop);
        }
        for (const Insertion& ins : insertions) {
            InstructionList* code = gCodeListPool.get();
            for (std::int32_t i = 0; i < ins.count; ++i) {
                code->push_back(SimpleInstruction::create(0));
            }
            points_.push_back(InsertionPoint::create(ins.index, code, nullptr, ins.targetsInsertedCode));
        }
        new_ = buildInsertedList(*old_, points_, layout_);
        layOut(*old_, *new_, layout_);
    }
    ~NopRelocation() {
        releaseInstructionList(new_);
        gInstructionListPool.release(old_);
        for (InsertionPoint* p : points_) {
            InsertionPoint::release(p);
        }
    }
    NopRelocation(const NopRelocation&) = delete;
    NopRelocation& operator=(const NopRelocation&) = delete;

    const CodeLayout& layout() const { return layout_; }

private:
    InstructionList* old_;
    InstructionList* new_;
    std::vector<InsertionPoint*> points_;
    CodeLayout layout_;
};

const Bytes kTail = {0x00, 0x00, 0x00, 0x01, 0x07, 0x00, 0x09};  // no locals; stack: Object #9

struct FrameCase {
    const char* name;
    std::int32_t oldNops;
    std::vector<Insertion> insertions;
    Bytes body;  // empty: the method has no StackMapTable
    std::int32_t extraFrameOffset;
    std::int32_t handlerStart;
    std::int32_t result;
    Bytes expected;
};

TEST(StackMapTable, RewritesFramesForTheNewOffsets) {
    const FrameCase cases[] = {
        {"same_frame 10 -> 80 widens", 20, {{10, 70, false}}, {0, 1, 10}, -1, -1, kStackMapOk, {0, 1, 251, 0, 80}},
        {"same_frame 10 -> 63 stays short", 20, {{10, 53, false}}, {0, 1, 10}, -1, -1, kStackMapOk, {0, 1, 63}},
        {"second frame counts the +1", 20, {{5, 1, false}}, {0, 2, 3, 4}, -1, -1, kStackMapOk, {0, 2, 3, 5}},
        {"same_locals_1 delta 64 widens", 20, {{10, 54, false}}, {0, 1, 74, 1}, -1, -1, kStackMapOk,
         {0, 1, 247, 0, 64, 1}},
        {"chop keeps its type", 20, {{10, 2, false}}, {0, 1, 249, 0, 10}, -1, -1, kStackMapOk, {0, 1, 249, 0, 12}},
        {"append frame with Object", 20, {{2, 3, true}}, {0, 1, 252, 0, 2, 7, 0, 4}, -1, -1, kStackMapOk,
         {0, 1, 252, 0, 2, 7, 0, 4}},
        {"frame stays on its instruction without the flag", 20, {{2, 3, false}}, {0, 1, 252, 0, 2, 7, 0, 4}, -1,
         -1, kStackMapOk, {0, 1, 252, 0, 5, 7, 0, 4}},
        {"Uninitialized follows the new, not code flagged in front of it", 20, {{5, 12, true}},
         {0, 1, 255, 0, 10, 0, 0, 0, 1, 8, 0, 5}, -1, -1, kStackMapOk, {0, 1, 255, 0, 22, 0, 0, 0, 1, 8, 0, 17}},
        {"no table, handler at 40", 40, {{0, 1, false}}, {}, -1, 40, kStackMapOk,
         {0, 1, 255, 0, 40, 0, 0, 0, 1, 7, 0, 9}},
        {"extra frame 14 and handler 60", 60, {{0, 1, false}}, {}, 14, 60, kStackMapOk,
         {0, 2, 14, 255, 0, 45, 0, 0, 0, 1, 7, 0, 9}},
        {"extra frame in front of old frames", 40, {{0, 1, false}}, {0, 1, 30}, 14, -1, kStackMapOk,
         {0, 2, 14, 16}},
        {"extra frame from 64 on is extended", 100, {{0, 1, false}}, {0, 1, 251, 0, 90}, 80, -1, kStackMapOk,
         {0, 2, 251, 0, 80, 251, 0, 10}},
        {"extended extra frame and handler", 100, {{0, 1, false}}, {}, 64, 90, kStackMapOk,
         {0, 2, 251, 0, 64, 255, 0, 25, 0, 0, 0, 1, 7, 0, 9}},
        {"extra frame behind the code", 20, {{0, 1, false}}, {}, 200, -1, kStackMapWrongOffsets, {}},
        {"extra frame beyond two bytes", 20, {{0, 1, false}}, {}, 70000, -1, kStackMapWrongOffsets, {}},
        {"no table and nothing to add", 10, {{0, 1, false}}, {}, -1, -1, kStackMapOk, {}},
        {"frame at no instruction", 20, {{0, 1, false}}, {0, 1, 50}, -1, -1, kStackMapWrongOffsets, {}},
        {"Uninitialized of no instruction", 20, {{0, 1, false}}, {0, 1, 65, 8, 0, 30}, -1, -1,
         kStackMapWrongOffsets, {}},
        {"extra frame behind an old frame", 20, {{0, 1, false}}, {0, 1, 3}, 14, -1, kStackMapWrongOffsets, {}},
        {"extra frame on an old full frame", 20, {{0, 1, false}}, {0, 1, 255, 0, 13, 0, 0, 0, 0}, 14, -1,
         kStackMapWrongOffsets, {}},
        {"handler in front of the last frame", 20, {{0, 1, false}}, {0, 1, 15}, -1, 10, kStackMapWrongOffsets, {}},
        {"reserved frame type", 20, {{0, 1, false}}, {0, 1, 200}, -1, -1, kStackMapUnknownFrame, {}},
        {"table cut off between frames", 20, {{0, 1, false}}, {0, 2, 3}, -1, -1, kStackMapUnknownFrame, {}},
        {"table cut off inside a full frame", 20, {{0, 1, false}}, {0, 1, 255, 0, 5, 0, 2, 1}, -1, -1,
         kStackMapUnknownFrame, {}},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        NopRelocation relocation(c.oldNops, c.insertions);
        ByteCodeOutput out;
        testing::internal::CaptureStderr();
        std::int32_t result = rewriteStackMapFrames(c.body.empty() ? nullptr : c.body.data(),
                                                    std::int32_t(c.body.size()), relocation.layout(), c.handlerStart,
                                                    c.extraFrameOffset, kTail.data(), std::int32_t(kTail.size()), out);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        if (result == kStackMapOk) {
            EXPECT_EQ(Bytes(out.data, out.data + out.size), c.expected);
        }
        if (c.result == kStackMapUnknownFrame && c.body.size() > 2 && c.body[2] == 200) {
            EXPECT_EQ(err, "Mervolant> ERROR unknown frame type 200 in StackMapTable attribute\n");
        }
        out.freeBuffer();
    }
}

TEST(StackMapTable, MapOldPcTakesTheLastOfEqualOffsets) {
    // A placeholder and the first instruction share offset 0.
    const std::int32_t oldOffsets[] = {0, 0, 3, 5};
    const std::int32_t newOffsets[] = {0, 4, 5, 8, 12, 13};
    const std::int32_t indexMap[] = {1, 2, 3, 5};
    EXPECT_EQ(mapOldPc(oldOffsets, 4, newOffsets, indexMap, 0), 5);
    EXPECT_EQ(mapOldPc(oldOffsets, 4, newOffsets, indexMap, 5), 13);
    EXPECT_EQ(mapOldPc(oldOffsets, 4, newOffsets, indexMap, 4), -1);
    EXPECT_EQ(mapOldPc(oldOffsets, 4, newOffsets, indexMap, 9), -1);
}

}  // namespace
}  // namespace tessaform

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tessaformc/bytecode/BranchInstruction_tf.h"
#include "tessaformc/ClassFileTestSupport.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/CodeInsertion_tf.h"
#include "tessaformc/bytecode/CodeLayout_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"
#include "tessaformc/bytecode/TableSwitchInstruction_tf.h"
#include "tessaformc/structures/ClassMember_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"

namespace tessaform {
namespace {

using Bytes = std::vector<std::uint8_t>;

using tessaform_test::codeOf;
using tessaform_test::encode;
using tessaform_test::readWithPlaceholder;

InstructionList* nops(std::int32_t n) {
    InstructionList* list = gCodeListPool.get();
    for (std::int32_t i = 0; i < n; ++i) {
        list->push_back(SimpleInstruction::create(0));
    }
    return list;
}

// Runs insertCode without a code attribute; gives the status, and the new code
// bytes in `out` on success. Releases everything.
std::int32_t insert(InstructionList* old, std::vector<InsertionPoint*> points, Bytes* out) {
    std::int32_t status = -1;
    InstructionList* result = insertCode(old, &points, nullptr, nullptr, 0, -1, &status, false, false);
    if (result != nullptr) {
        if (out != nullptr) {
            *out = encode(*result);
        }
        releaseInstructionList(result);
    }
    gInstructionListPool.release(old);
    for (InsertionPoint* p : points) {
        InsertionPoint::release(p);
    }
    return status;
}

// iload_0; ifeq -> return; goto 0 (back to the first instruction); return
const Bytes kLoop = {0x1A, 0x99, 0x00, 0x06, 0xA7, 0xFF, 0xFC, 0xB1};

TEST(CodeInsertion, EntryCodeInFrontOfPlaceholderIsNotReRun) {
    Bytes out;
    InstructionList* old = readWithPlaceholder(kLoop);
    ASSERT_EQ(insert(old, {InsertionPoint::create(0, codeOf({0x03, 0x57, 0x00}), nullptr, false)}, &out), 0);
    // iconst_0 pop nop | nop | iload_0 ifeq +6 goto -4 return
    EXPECT_EQ(out, (Bytes{0x03, 0x57, 0x00, 0x00, 0x1A, 0x99, 0x00, 0x06, 0xA7, 0xFF, 0xFC, 0xB1}));
}

TEST(CodeInsertion, FlagMovesBranchTargetsOntoInsertedCode) {
    Bytes withFlag;
    Bytes withoutFlag;
    InstructionList* old = readWithPlaceholder(kLoop);
    ASSERT_EQ(insert(old, {InsertionPoint::create(4, codeOf({0x03, 0x57}), nullptr, true)}, &withFlag), 0);
    old = readWithPlaceholder(kLoop);
    ASSERT_EQ(insert(old, {InsertionPoint::create(4, codeOf({0x03, 0x57}), nullptr, false)}, &withoutFlag), 0);
    // The ifeq that targeted the return lands on iconst_0 with the flag, on the return without it.
    EXPECT_EQ(withFlag, (Bytes{0x00, 0x1A, 0x99, 0x00, 0x06, 0xA7, 0xFF, 0xFC, 0x03, 0x57, 0xB1}));
    EXPECT_EQ(withoutFlag, (Bytes{0x00, 0x1A, 0x99, 0x00, 0x08, 0xA7, 0xFF, 0xFC, 0x03, 0x57, 0xB1}));
}

TEST(CodeInsertion, SwitchPaddingFollowsTheNewOffset) {
    // nop; tableswitch at 1 (2 padding bytes) 0..0 -> return; return
    const Bytes code = {0x00, 0xAA, 0, 0, 0, 0, 0, 19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 19, 0xB1};
    InstructionList* old = readByteCode(code.data(), std::int32_t(code.size()), nullptr, 0);
    ASSERT_NE(old, nullptr);
    std::vector<InsertionPoint*> points = {InsertionPoint::create(0, nops(3), nullptr, false)};
    std::int32_t status = -1;
    InstructionList* result = insertCode(old, &points, nullptr, nullptr, 0, -1, &status, false, false);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(result->size(), 6u);
    auto* sw = static_cast<TableSwitchInstruction*>((*result)[4]);
    EXPECT_EQ(sw->pc, 4);
    // 3 inserted bytes and one more byte of padding move the return by 4.
    EXPECT_EQ((*result)[5]->pc, 24);
    EXPECT_EQ(sw->defaultOffset, 20);
    EXPECT_EQ(sw->jumpOffsets[0], 20);
    releaseInstructionList(result);
    gInstructionListPool.release(old);
    InsertionPoint::release(points[0]);
}

TEST(CodeInsertion, LimitsOfCodeLengthAndBranchOffsets) {
    struct Case {
        std::int32_t padding;   // nops inserted before the method's return
        bool branchAcross;      // a goto from the start over the inserted code
        std::int32_t expected;
    };
    // Old code: return (1 byte), or goto +3; return (4 bytes).
    const Case cases[] = {
        {64999, false, 0},                      // 65000 bytes
        {65000, false, kInsertionTooLarge},     // 65001 bytes
        {32763, true, 0},                       // goto offset 32766
        {32764, true, kInsertionTooLarge},      // goto offset 32767
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.padding);
        Bytes code = c.branchAcross ? Bytes{0xA7, 0x00, 0x03, 0xB1} : Bytes{0xB1};
        InstructionList* old = readByteCode(code.data(), std::int32_t(code.size()), nullptr, 0);
        std::int32_t at = std::int32_t(old->size()) - 1;
        EXPECT_EQ(insert(old, {InsertionPoint::create(at, nops(c.padding), nullptr, false)}, nullptr), c.expected);
    }
}

TEST(CodeInsertion, BranchIntoTheMiddleOfAnInstructionFails) {
    const Bytes code = {0xA7, 0x00, 0x04, 0x11, 0x00, 0x01, 0xB1};  // goto into sipush's operand
    InstructionList* old = readByteCode(code.data(), std::int32_t(code.size()), nullptr, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(insert(old, {InsertionPoint::create(2, nops(1), nullptr, false)}, nullptr), kInsertionBadBranchTarget);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[error]Invalid branch target\n");
}

TEST(CodeInsertion, NothingGoesBetweenWideAndItsInstruction) {
    const Bytes code = {0xC4, 0x15, 0x01, 0x2C, 0xB1};  // wide iload 300; return
    struct Case {
        std::int32_t index;
        bool before;
        std::int32_t expected;
    };
    const Case cases[] = {{1, true, kInsertionSplitsWide}, {0, false, kInsertionSplitsWide}, {0, true, 0},
                          {1, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        InstructionList* old = readByteCode(code.data(), std::int32_t(code.size()), nullptr, 0);
        InsertionPoint* p = c.before ? InsertionPoint::create(c.index, nops(1), nullptr, false)
                                     : InsertionPoint::create(c.index, nullptr, nops(1), false);
        Bytes out;
        EXPECT_EQ(insert(old, {p}, &out), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(out.size(), 6u);
        }
    }
}

TEST(CodeInsertion, SelfLoopAndSwitchDefaultingToItselfAreRelocated) {
    // nop; goto 0 (itself); lookupswitch at 4 whose default is itself and whose one pair targets the nop.
    const Bytes code = {0x00, 0xA7, 0x00, 0x00, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 7,
                        0xFF, 0xFF, 0xFF, 0xFC};
    InstructionList* old = readByteCode(code.data(), std::int32_t(code.size()), nullptr, 0);
    ASSERT_NE(old, nullptr);
    Bytes out;
    ASSERT_EQ(insert(old, {InsertionPoint::create(2, codeOf({0x00}), nullptr, true)}, &out), 0);
    // The switch moves to 5 (padding 2); its default lands on the inserted nop at 4, its pair on 0.
    EXPECT_EQ(out, (Bytes{0x00, 0xA7, 0x00, 0x00, 0x00, 0xAB, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 7,
                          0xFF, 0xFF, 0xFF, 0xFB}));
}

TEST(CodeInsertion, NoPointsReleasesTheInstructions) {
    InstructionList* old = readWithPlaceholder(kLoop);
    int simpleFree = mervolant::Pooled<SimpleInstruction>::freeCount();
    int branchFree = mervolant::Pooled<BranchInstruction>::freeCount();
    std::vector<InsertionPoint*> none;
    std::int32_t status = -1;
    EXPECT_EQ(insertCode(old, &none, nullptr, nullptr, 0, -1, &status, false, false), nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(old->empty());
    // placeholder, iload_0 and return; ifeq and goto.
    EXPECT_EQ(mervolant::Pooled<SimpleInstruction>::freeCount(), simpleFree + 3);
    EXPECT_EQ(mervolant::Pooled<BranchInstruction>::freeCount(), branchFree + 2);
    gInstructionListPool.release(old);
}

// Points that the new list does not take give their instructions back: the
// code of every dropped point ends on the free list, whatever the outcome.
TEST(CodeInsertion, DroppedPointsReleaseTheirInstructions) {
    struct Case {
        const char* what;
        std::vector<std::int32_t> indexes;  // each point carries one nop before and one after
        std::int32_t dropped;
        bool failing;  // the insertion itself fails (a branch beyond the limit)
    };
    const Case cases[] = {
        {"all taken", {0, 2, 3}, 0, false},
        {"out of range", {1, 9, -1}, 2, false},
        {"unsorted", {3, 1}, 1, false},
        {"duplicate", {2, 2, 2}, 2, false},
        {"dropped when the insertion fails", {1, 1}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstructionList* old = readWithPlaceholder(kLoop);  // placeholder, iload_0, ifeq, goto, return
        std::vector<InsertionPoint*> points;
        for (std::int32_t index : c.indexes) {
            points.push_back(InsertionPoint::create(index, nops(1), nops(c.failing ? 33000 : 1), false));
        }
        int before = mervolant::Pooled<SimpleInstruction>::freeCount();
        std::int32_t status = -1;
        InstructionList* result = insertCode(old, &points, nullptr, nullptr, 0, -1, &status, false, false);
        EXPECT_EQ(result == nullptr, c.failing);
        std::int32_t perPoint = c.failing ? 33001 : 2;
        // On failure insertCode releases the new list too: the old instructions and the taken points' code.
        std::int32_t released = c.dropped * perPoint;
        if (c.failing) {
            released += 3 + std::int32_t(c.indexes.size() - std::size_t(c.dropped)) * perPoint;
        }
        EXPECT_EQ(mervolant::Pooled<SimpleInstruction>::freeCount(), before + released);
        for (InsertionPoint* p : points) {
            InsertionPoint::release(p);
        }
        if (result != nullptr) {
            releaseInstructionList(result);
        }
        gInstructionListPool.release(old);
    }
}

// One point of a case: code as bytes in front of and behind an instruction.
struct PointSpec {
    std::int32_t index;
    Bytes before;
    Bytes after;
    bool flag;
};

InstructionList* decodeInserted(const Bytes& code) {
    if (code.empty()) {
        return nullptr;
    }
    InstructionList* decoded = readByteCode(code.data(), std::int32_t(code.size()), nullptr, 0);
    InstructionList* list = gCodeListPool.get();
    list->assign(decoded->begin(), decoded->end());
    gInstructionListPool.release(decoded);
    return list;
}

struct Outcome {
    std::int32_t status = -1;
    std::int32_t length = -1;
    Bytes code;
    int freeSimple = 0;
    int freeSwitch = 0;
    std::string messages;
};

// Inserts into a code attribute holding `bytes` on the bytes (the scan must
// take the code) or through the instruction list, as the corpus rewrites do.
Outcome insertInto(const Bytes& bytes, const std::vector<PointSpec>& specs, std::int32_t handlerLength,
                   bool onBytes) {
    CodeAttribute* code = CodeAttribute::create();
    auto* copy = static_cast<std::uint8_t*>(std::malloc(bytes.size() + 1));
    std::memcpy(copy, bytes.data(), bytes.size());
    code->setCode(copy, std::int32_t(bytes.size()));
    std::vector<InsertionPoint*> points;
    for (const PointSpec& p : specs) {
        points.push_back(InsertionPoint::create(p.index, decodeInserted(p.before), decodeInserted(p.after), p.flag));
    }
    Outcome o;
    int simple = mervolant::Pooled<SimpleInstruction>::freeCount();
    int tables = mervolant::Pooled<TableSwitchInstruction>::freeCount();
    testing::internal::CaptureStderr();
    if (onBytes) {
        CodeScan scan;
        EXPECT_TRUE(scanCode(code->getCode(), code->getCodeLength(), scan));
        o.length = insertCodeOnBytes(code, scan, &points, nullptr, handlerLength, -1, &o.status, false, false);
    } else {
        InstructionList* old = readWithPlaceholder(code->getCode(), code->getCodeLength());
        InstructionList* result = insertCode(old, &points, code, nullptr, handlerLength, -1, &o.status, false, false);
        gInstructionListPool.release(old);
        o.length = result != nullptr ? tessaform_test::storeCode(code, result) : -1;
    }
    o.messages = testing::internal::GetCapturedStderr();
    o.code.assign(code->getCode(), code->getCode() + code->getCodeLength());
    o.freeSimple = mervolant::Pooled<SimpleInstruction>::freeCount() - simple;
    o.freeSwitch = mervolant::Pooled<TableSwitchInstruction>::freeCount() - tables;
    for (InsertionPoint* p : points) {
        InsertionPoint::release(p);
    }
    code->release();
    return o;
}

// Insertion on the bytes gives what insertion through the instruction list
// gives: the code, the status, the messages and the instructions handed back,
// also where it leaves the work to the list.
TEST(CodeInsertion, OnBytesMatchesTheList) {
    struct Case {
        const char* what;
        Bytes code;
        std::vector<PointSpec> points;
        std::int32_t handlerLength;
        std::int32_t status;
    };
    const Bytes tableSwitch = {0x00, 0xAA, 0, 0, 0, 0, 0, 19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 19, 0xB1};
    const Bytes lookupSwitch = {0x00, 0xA7, 0x00, 0x00, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 7,
                                0xFF, 0xFF, 0xFF, 0xFC};
    const Bytes wide = {0xC4, 0x15, 0x01, 0x2C, 0xB1};
    // iconst_0; tableswitch 0..0, every offset 16 (its own end), as inserted code.
    const Bytes insertedSwitch = {0x03, 0xAA, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16};
    const Case cases[] = {
        {"entry", kLoop, {{0, {0x03, 0x57}, {}, false}}, 0, 0},
        {"before the return, references moved", kLoop, {{4, {0x03, 0x57}, {}, true}}, 0, 0},
        {"before and after every instruction", kLoop,
         {{0, {0x00}, {0x00}, false}, {1, {0x00}, {0x00}, true}, {2, {0x00}, {0x00}, true},
          {3, {0x00}, {0x00}, false}, {4, {0x00}, {0x00}, true}},
         0, 0},
        {"table switch padding", tableSwitch, {{1, {0x00, 0x00, 0x00}, {}, false}}, 0, 0},
        {"lookup switch onto inserted code", lookupSwitch, {{3, {0x00}, {}, true}}, 0, 0},
        {"switch in the inserted code", kLoop, {{1, insertedSwitch, {0x57}, false}}, 0, 0},
        {"wide: in front of the widened", wide, {{2, {0x00}, {}, false}}, 0, kInsertionSplitsWide},
        {"wide: behind the prefix", wide, {{1, {}, {0x00}, false}}, 0, kInsertionSplitsWide},
        {"wide: around both", wide, {{1, {0x00}, {}, false}, {2, {}, {0x00}, false}}, 0, 0},
        {"branch into an operand", {0xA7, 0x00, 0x04, 0x11, 0x00, 0x01, 0xB1}, {{3, {0x00}, {}, false}}, 0,
         kInsertionBadBranchTarget},
        {"code limit", {0xB1}, {{1, Bytes(65000, 0), {}, false}}, 0, kInsertionTooLarge},
        {"branch limit", {0xA7, 0x00, 0x03, 0xB1}, {{2, Bytes(32764, 0), {}, false}}, 0, kInsertionTooLarge},
        {"unsorted, duplicate and out of range", kLoop,
         {{3, {0x00}, {}, true}, {1, {0x00}, {}, false}, {4, {0x00}, {}, false}, {4, {0x00}, {}, true},
          {9, {0x00}, {}, false}, {-1, {0x00}, {}, false}},
         0, 0},
        {"no points", kLoop, {}, 0, 0},
        {"handler at the end", kLoop, {{4, {}, {0xBF}, false}}, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Once first, so that the free lists hold what the list path takes from them.
        insertInto(c.code, c.points, c.handlerLength, false);
        Outcome list = insertInto(c.code, c.points, c.handlerLength, false);
        Outcome bytes = insertInto(c.code, c.points, c.handlerLength, true);
        EXPECT_EQ(list.status, c.status);
        EXPECT_EQ(bytes.status, list.status);
        EXPECT_EQ(bytes.length, list.length);
        EXPECT_EQ(bytes.code, list.code);
        EXPECT_EQ(bytes.messages, list.messages);
        EXPECT_EQ(bytes.freeSimple, list.freeSimple);
        EXPECT_EQ(bytes.freeSwitch, list.freeSwitch);
    }
}

// The scan leaves to the instruction list what it does not take apart.
TEST(CodeInsertion, ScanRefusesWhatTheListMustJudge) {
    const Bytes refused[] = {
        {0xC4, 0x00, 0xB1},                          // wide in front of an instruction it cannot widen
        {0x00, 0xC4},                                // wide at the end
        {0xB9, 0x00, 0x01, 0x01, 0x05, 0xB1},        // invokeinterface with a non-zero reserved byte
        {0x11, 0x00},                                // sipush cut off
        {0xCB},                                      // invalid opcode
        {0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF},  // tableswitch whose table cannot fit
        {0xAA, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1},             // tableswitch with high below low
        {0xAB, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},    // lookupswitch with a negative count
    };
    CodeScan scan;
    for (const Bytes& code : refused) {
        EXPECT_FALSE(scanCode(code.data(), std::int32_t(code.size()), scan)) << code.size();
    }
    // wide iinc, an empty lookupswitch, goto_w: taken, with the branches and switches listed.
    const Bytes taken = {0xC4, 0x84, 0x01, 0x00, 0x00, 0x01, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                         0xC8, 0xFF, 0xFF, 0xFF, 0xF6, 0xB1};
    ASSERT_TRUE(scanCode(taken.data(), std::int32_t(taken.size()), scan));
    EXPECT_EQ(scan.count(), 6);  // placeholder, wide, iinc, lookupswitch, goto_w, return
    EXPECT_EQ(std::vector<std::int32_t>(scan.offsets.begin(), scan.offsets.begin() + 7),
              (std::vector<std::int32_t>{0, 0, 1, 6, 16, 21, 22}));
    EXPECT_EQ(std::vector<std::int32_t>(scan.relocated.begin(), scan.relocated.begin() + scan.relocatedCount),
              (std::vector<std::int32_t>{3, 4}));
}

TEST(CodeInsertion, MergeKeepsTheSecondPointOutermost) {
    AbstractInstruction* a1 = SimpleInstruction::create(1);
    AbstractInstruction* a2 = SimpleInstruction::create(2);
    AbstractInstruction* b1 = SimpleInstruction::create(3);
    AbstractInstruction* b2 = SimpleInstruction::create(4);
    InstructionList* ab = gCodeListPool.get();
    ab->push_back(a1);
    InstructionList* aa = gCodeListPool.get();
    aa->push_back(a2);
    InstructionList* bb = gCodeListPool.get();
    bb->push_back(b1);
    InstructionList* ba = gCodeListPool.get();
    ba->push_back(b2);
    InsertionPoint* merged =
        mergeInsertionPoints(7, InsertionPoint::create(7, ab, aa, false), InsertionPoint::create(7, bb, ba, false));
    EXPECT_EQ(merged->instructionIndex, 7);
    EXPECT_TRUE(merged->targetsInsertedCode);
    EXPECT_EQ(*merged->codeBefore, (InstructionList{b1, a1}));
    EXPECT_EQ(*merged->codeAfter, (InstructionList{a2, b2}));
    InsertionPoint* alone = InsertionPoint::create(1, nullptr, nullptr, false);
    EXPECT_EQ(mergeInsertionPoints(1, nullptr, alone), alone);
    InsertionPoint::release(alone);
    InsertionPoint::release(merged);
    for (AbstractInstruction* i : {a1, a2, b1, b2}) {
        i->release();
    }
}

TEST(CodeInsertion, DescriptorWalk) {
    const char* desc = "(I[JLjava/lang/String;[[Ljava/lang/Object;D)V";
    const auto* p = reinterpret_cast<const std::uint8_t*>(desc);
    const auto* end = p + std::strlen(desc);
    const char* expected[][2] = {{"I", nullptr},   {"L", "[J"}, {"L", "java/lang/String"},
                                 {"L", "[[Ljava/lang/Object;"}, {"D", nullptr}, {"V", nullptr}};
    char name[64];
    for (const auto& e : expected) {
        name[0] = 0;
        ASSERT_EQ(nextDescriptorType(&p, end, name, sizeof name), e[0][0]);
        if (e[1] != nullptr) {
            EXPECT_STREQ(name, e[1]);
        }
    }
    EXPECT_EQ(nextDescriptorType(&p, end, name, sizeof name), 0);
    EXPECT_EQ(p, end);

    // A cut-off class name stops at the end; a small buffer is never overrun.
    const char* cut = "(Ljava/la";
    p = reinterpret_cast<const std::uint8_t*>(cut);
    end = p + std::strlen(cut);
    EXPECT_EQ(nextDescriptorType(&p, end, name, sizeof name), 0);
    EXPECT_EQ(p, end);
    const char* longName = "(Ljava/lang/String;)V";
    p = reinterpret_cast<const std::uint8_t*>(longName);
    char small[5];
    EXPECT_EQ(nextDescriptorType(&p, p + std::strlen(longName), small, sizeof small), 'L');
    EXPECT_STREQ(small, "java");
}

// Parameters are counted up to the closing parenthesis only, whatever follows it.
TEST(CodeInsertion, CountParametersStopsAtTheClosingParenthesis) {
    const std::pair<const char*, std::int32_t> cases[] = {
        {"(I[JLjava/lang/String;[[Ljava/lang/Object;D)V", 5},
        {"()V", 0},
        {"(JD)J", 2},
        {"([[I)V", 1},
        {"(LA)LB;", 0},  // a class name cut by ')' counts nothing
    };
    ClassFile* cf = ClassFile::create();
    for (const auto& [descriptor, expected] : cases) {
        MethodInfo* m = MethodInfo::createMethod(cf, "m", descriptor, 0x0008);
        EXPECT_EQ(countParameters(cf, m), expected) << descriptor;
        MethodInfo::release(m);
    }
    ClassFile::release(cf);
}

}  // namespace
}  // namespace tessaform

#pragma once

#include <cstdint>
#include <vector>

#include "tessaformc/bytecode/AbstractInstruction_tf.h"
#include "tessaformc/bytecode/InsertionPoint_tf.h"

namespace tessaform {

// The offsets of one code insertion: where each old instruction went in the
// new list, and the byte offsets of both lists. References into the old code
// are resolved through it.
struct CodeLayout {
    // Per old instruction: the new index that references to it resolve to (the
    // first instruction of its codeBefore when targetsInsertedCode is set).
    std::vector<std::int32_t> indexMap;
    // Per old instruction: its own new index.
    std::vector<std::int32_t> ownIndex;
    // Per old instruction: its old offset.
    std::vector<std::int32_t> oldOffsets;
    // Per new instruction: its new offset.
    std::vector<std::int32_t> newOffsets;
    std::int32_t newLength = 0;
    bool oldOffsetsSorted = true;
    // Per old code offset up to the last instruction's: the old instruction
    // there (the last of equal offsets), or -1. Filled when the offsets are sorted.
    std::vector<std::int32_t> oldIndexAt;

    // The old instruction at old offset `pc`, or -1. Of instructions that share
    // an offset (a leading placeholder and the method's first instruction), the
    // last one: references to offset 0 stay on the method's first instruction.
    std::int32_t findOld(std::int32_t pc) const;
    // The new offset that a reference to old offset `pc` resolves to, or -1.
    std::int32_t mapReference(std::int32_t pc) const {
        std::int32_t i = findOld(pc);
        return i < 0 ? -1 : newOffsets[std::size_t(indexMap[std::size_t(i)])];
    }
    // The new offset of the old instruction at `pc` itself, or -1.
    std::int32_t mapInstruction(std::int32_t pc) const {
        std::int32_t i = findOld(pc);
        return i < 0 ? -1 : newOffsets[std::size_t(ownIndex[std::size_t(i)])];
    }
};

// The layout that code insertion fills, kept for the whole process so that its
// vectors keep their capacity from one method to the next (insertion runs
// under the class lock, one method at a time).
CodeLayout& reusedCodeLayout();

// The last index whose offset equals `pc` in sorted `offsets`, or -1.
std::int32_t findLastOffset(const std::int32_t* offsets, std::int32_t count, std::int32_t pc);

// Releases every instruction of the list (null for none) and empties it; the vector stays.
void releaseInstructions(InstructionList* code);

// Builds the new list (from gInstructionListPool) from the old one and the
// points, which must be sorted by increasing instruction index, and fills the
// layout's index maps. Points that are not taken (out of range, or not behind
// the previous point) give their instructions back to their pools and are
// left with empty code lists.
InstructionList* buildInsertedList(const InstructionList& oldList, const std::vector<InsertionPoint*>& points,
                                   CodeLayout& layout);

// Stores the offset of each instruction, switch padding included, and returns
// the code length. `offsetsLength` must be the list's length.
std::int32_t computeNewOffsets(const InstructionList& list, std::int32_t* offsets, std::int32_t offsetsLength);

// Rewrites the relative offsets of the old branches and switches for the new
// layout: 0, or 3 after "Invalid branch target" for an offset that does not
// land on an old instruction.
std::int32_t fixBranchOffsets(const InstructionList& oldList, const CodeLayout& layout);

// The old index that a branch at `branchIndex` with `offset` targets, or -1
// after "Invalid branch target".
std::int32_t findBranchTarget(const InstructionList& oldList, const CodeLayout& layout, std::int32_t branchIndex,
                              std::int32_t offset);

// Fills the old offsets and the layout of `newList`; the index maps must be set.
void layOut(const InstructionList& oldList, const InstructionList& newList, CodeLayout& layout);

}  // namespace tessaform

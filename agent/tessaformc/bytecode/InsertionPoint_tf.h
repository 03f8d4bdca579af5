#pragma once

#include <cstdint>
#include <vector>

#include "runtime/PoolMember.h"
#include "tessaformc/bytecode/AbstractInstruction_tf.h"

namespace tessaform {

// A request to put code directly in front of and/or behind one instruction of
// a method's old instruction list. Pooled, with a free list of its own.
struct InsertionPoint : public mervolant::PoolMember {
    std::int32_t instructionIndex = 0;
    InstructionList* codeBefore = nullptr;  // from gCodeListPool, or null
    InstructionList* codeAfter = nullptr;   // from gCodeListPool, or null
    // References to the instruction (branch targets, table entries, frames)
    // land on the first instruction of codeBefore instead of the instruction.
    bool targetsInsertedCode = false;

    static InsertionPoint* create(std::int32_t instructionIndex, InstructionList* codeBefore,
                                  InstructionList* codeAfter, bool targetsInsertedCode);
    // Gives the code lists back to gCodeListPool (without releasing their
    // instructions) and the record to its free list.
    static void release(InsertionPoint* point);
    // Replaces codeBefore; a previous list goes back to gCodeListPool.
    static void setCodeBefore(InsertionPoint* point, InstructionList* list);
};

// Spare vectors of insertion points for the instrumenters.
extern mervolant::VectorPool<InsertionPoint*>& gInsertionPointListPool;

// A list from gCodeListPool holding a's instructions, then b's (null counts as empty).
InstructionList* concatCodeLists(const InstructionList* a, const InstructionList* b);

// One point for `instructionIndex` that puts second's code outermost on both
// sides of first's, with targetsInsertedCode set; both inputs are released.
// When one of them is null, the other is returned unchanged.
InsertionPoint* mergeInsertionPoints(std::int32_t instructionIndex, InsertionPoint* first, InsertionPoint* second);

}  // namespace tessaform

#pragma once

#include <vector>

#include "runtime/PoolMember.h"
#include "runtime/Pooled.h"
#include "tessaformc/bytecode/PaddedInstruction_tf.h"

namespace tessaform {

// One (match, offset) pair of a lookup switch; pooled with a free list of its own.
struct LookupSwitchPair : public mervolant::PoolMember {
    std::int32_t match = 0;
    std::int32_t offset = 0;

    static LookupSwitchPair* create(std::int32_t match, std::int32_t offset);
    static void release(LookupSwitchPair* pair) { mervolant::Pooled<LookupSwitchPair>::release(pair); }
};

// lookupswitch: default and the (match, offset) pairs, offsets relative to the
// switch's own offset. The pair vector stays with the object for its life.
class LookupSwitchInstruction : public PaddedInstruction {
public:
    std::int32_t defaultOffset = 0;
    std::vector<LookupSwitchPair*>* pairs;

    LookupSwitchInstruction();
    ~LookupSwitchInstruction() override;
    LookupSwitchInstruction(const LookupSwitchInstruction&) = delete;
    LookupSwitchInstruction& operator=(const LookupSwitchInstruction&) = delete;

    // Sets nothing: the reader sets the opcode and the offset.
    static LookupSwitchInstruction* create();

    const char* getClassName() const override { return "LookupSwitchInstruction"; }
    bool isInstanceOf(const char* name) const override {
        return std::strcmp(name, "LookupSwitchInstruction") == 0 || PaddedInstruction::isInstanceOf(name);
    }
    // Gives the pairs back to their free list first; the vector stays.
    void release() override;
    std::int32_t getSize() const override { return 9 + 8 * std::int32_t(pairs->size()); }
    void read(ByteCodeInput& in) override;
    void write(ByteCodeOutput& out) const override;

    // Gives every pair back to the pair free list and empties the vector.
    void releasePairs();
};

}  // namespace tessaform

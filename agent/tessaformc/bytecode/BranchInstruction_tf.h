#pragma once

#include "runtime/Pooled.h"
#include "tessaformc/bytecode/AbstractInstruction_tf.h"

namespace tessaform {

// A conditional branch, goto or jsr with a signed two-byte relative offset.
class BranchInstruction : public AbstractInstruction {
public:
    static constexpr std::int32_t kIfeq = 153;

    std::int32_t offset = 0;

    BranchInstruction() : AbstractInstruction(InstructionKind::Branch) {}

    static BranchInstruction* createForOpcode(std::int32_t opcode) {
        BranchInstruction* insn = obtainFor<BranchInstruction>(opcode);
        insn->offset = 0;
        return insn;
    }
    // An ifeq with the given offset, for jumping over injected code.
    static BranchInstruction* createIfeq(std::int32_t offset);

    const char* getClassName() const override { return "BranchInstruction"; }
    void release() override { mervolant::Pooled<BranchInstruction>::release(this); }
    std::int32_t getSize() const override { return 3; }
    void read(ByteCodeInput& in) override {
        pc = in.position - 1;
        offset = std::int16_t(std::uint16_t(in.readU2()));
    }
    void write(ByteCodeOutput& out) const override {
        out.writeByte(std::uint32_t(opcode));
        out.writeU2(std::uint32_t(offset));
    }
};

}  // namespace tessaform

#pragma once

#include "runtime/Pooled.h"
#include "tessaformc/bytecode/AbstractInstruction_tf.h"

namespace tessaform {

// goto_w and jsr_w: a signed four-byte relative offset.
class ImmediateIntInstruction : public AbstractInstruction {
public:
    std::int32_t offset = 0;

    ImmediateIntInstruction() : AbstractInstruction(InstructionKind::ImmediateInt) {}

    static ImmediateIntInstruction* createForOpcode(std::int32_t opcode);

    const char* getClassName() const override { return "ImmediateIntInstruction"; }
    void release() override { mervolant::Pooled<ImmediateIntInstruction>::release(this); }
    std::int32_t getSize() const override { return 5; }
    void read(ByteCodeInput& in) override {
        pc = in.position - 1;
        offset = std::int32_t(in.readU4());
    }
    void write(ByteCodeOutput& out) const override {
        out.writeByte(std::uint32_t(opcode));
        out.writeU4(std::uint32_t(offset));
    }
};

}  // namespace tessaform

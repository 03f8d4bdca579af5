#pragma once

#include "runtime/Pooled.h"
#include "tessaformc/bytecode/AbstractInstruction_tf.h"

namespace tessaform {

// An instruction without operands (nop, loads and stores of fixed slots,
// arithmetic, returns, athrow, the wide prefix ...).
class SimpleInstruction : public AbstractInstruction {
public:
    SimpleInstruction() : AbstractInstruction(InstructionKind::Simple) {}

    static SimpleInstruction* create(std::int32_t opcode) { return obtainFor<SimpleInstruction>(opcode); }

    const char* getClassName() const override { return "SimpleInstruction"; }
    void release() override { mervolant::Pooled<SimpleInstruction>::release(this); }
    std::int32_t getSize() const override { return 1; }
    void read(ByteCodeInput& in) override { pc = in.position - 1; }
    void write(ByteCodeOutput& out) const override { out.writeByte(std::uint32_t(opcode)); }
};

}  // namespace tessaform

#pragma once

#include <cstring>

#include "runtime/Pooled.h"
#include "tessaformc/bytecode/AbstractInstruction_tf.h"

namespace tessaform {

// An instruction with one unsigned byte operand (bipush, ldc, local-variable
// loads and stores, ret, newarray), or two bytes behind a wide prefix. bipush
// keeps its operand unsigned: writing the low bits back restores the byte.
class ImmediateByteInstruction : public AbstractInstruction {
public:
    bool wide = false;
    std::int32_t immediate = 0;

    ImmediateByteInstruction() : AbstractInstruction(InstructionKind::ImmediateByte) {}

    static ImmediateByteInstruction* createForOpcode(std::int32_t opcode, bool isWide) {
        ImmediateByteInstruction* insn = obtainFor<ImmediateByteInstruction>(opcode);
        insn->wide = isWide;
        insn->immediate = 0;
        return insn;
    }
    static ImmediateByteInstruction* create(std::int32_t opcode, std::int32_t value);

    const char* getClassName() const override { return "ImmediateByteInstruction"; }
    bool isInstanceOf(const char* name) const override {
        return std::strcmp(name, "ImmediateByteInstruction") == 0 || AbstractInstruction::isInstanceOf(name);
    }
    void release() override { mervolant::Pooled<ImmediateByteInstruction>::release(this); }
    std::int32_t getSize() const override { return wide ? 3 : 2; }
    void read(ByteCodeInput& in) override {
        pc = in.position - 1;
        immediate = std::int32_t(wide ? in.readU2() : in.readU1());
    }
    void write(ByteCodeOutput& out) const override {
        out.writeByte(std::uint32_t(opcode));
        writeOperand(out, immediate);
    }

protected:
    explicit ImmediateByteInstruction(InstructionKind k) : AbstractInstruction(k) {}

    void writeOperand(ByteCodeOutput& out, std::int32_t value) const {
        if (wide) {
            out.writeU2(std::uint32_t(value));
        } else {
            out.writeByte(std::uint32_t(value));
        }
    }
};

// iinc: the local index in `immediate`, then the (unsigned) constant; each one
// byte, or two behind a wide prefix.
class IncrementInstruction : public ImmediateByteInstruction {
public:
    std::int32_t constant = 0;

    IncrementInstruction() : ImmediateByteInstruction(InstructionKind::Increment) {}

    static IncrementInstruction* createForOpcode(std::int32_t opcode, bool wide);

    const char* getClassName() const override { return "IncrementInstruction"; }
    bool isInstanceOf(const char* name) const override {
        return std::strcmp(name, "IncrementInstruction") == 0 || ImmediateByteInstruction::isInstanceOf(name);
    }
    void release() override { mervolant::Pooled<IncrementInstruction>::release(this); }
    std::int32_t getSize() const override { return wide ? 5 : 3; }
    void read(ByteCodeInput& in) override {
        pc = in.position - 1;
        immediate = std::int32_t(wide ? in.readU2() : in.readU1());
        constant = std::int32_t(wide ? in.readU2() : in.readU1());
    }
    void write(ByteCodeOutput& out) const override {
        out.writeByte(std::uint32_t(opcode));
        writeOperand(out, immediate);
        writeOperand(out, constant);
    }
};

}  // namespace tessaform

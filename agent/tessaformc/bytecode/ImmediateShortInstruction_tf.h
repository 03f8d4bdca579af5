#pragma once

#include <cstring>

#include "runtime/Pooled.h"
#include "tessaformc/bytecode/AbstractInstruction_tf.h"

namespace tessaform {

// An instruction with one unsigned two-byte operand: sipush, ldc_w, ldc2_w,
// field access, invokes other than invokeinterface/invokedynamic, new,
// anewarray, checkcast, instanceof.
class ImmediateShortInstruction : public AbstractInstruction {
public:
    std::int32_t immediate = 0;

    ImmediateShortInstruction() : AbstractInstruction(InstructionKind::ImmediateShort) {}

    static ImmediateShortInstruction* createForOpcode(std::int32_t opcode) {
        ImmediateShortInstruction* insn = obtainFor<ImmediateShortInstruction>(opcode);
        insn->immediate = 0;
        return insn;
    }
    static ImmediateShortInstruction* create(std::int32_t opcode, std::int32_t value);

    const char* getClassName() const override { return "ImmediateShortInstruction"; }
    bool isInstanceOf(const char* name) const override {
        return std::strcmp(name, "ImmediateShortInstruction") == 0 || AbstractInstruction::isInstanceOf(name);
    }
    void release() override { mervolant::Pooled<ImmediateShortInstruction>::release(this); }
    std::int32_t getSize() const override { return 3; }
    void read(ByteCodeInput& in) override {
        pc = in.position - 1;
        immediate = std::int32_t(in.readU2());
    }
    void write(ByteCodeOutput& out) const override {
        out.writeByte(std::uint32_t(opcode));
        out.writeU2(std::uint32_t(immediate));
    }

protected:
    explicit ImmediateShortInstruction(InstructionKind k) : AbstractInstruction(k) {}
};

// invokeinterface (index, count, a zero byte) and invokedynamic (index and two
// zero bytes, read as count 0 and the skipped byte).
class InvokeInterfaceInstruction : public ImmediateShortInstruction {
public:
    std::int32_t count = 0;

    InvokeInterfaceInstruction() : ImmediateShortInstruction(InstructionKind::InvokeInterface) {}

    static InvokeInterfaceInstruction* createForOpcode(std::int32_t opcode);

    const char* getClassName() const override { return "InvokeInterfaceInstruction"; }
    bool isInstanceOf(const char* name) const override {
        return std::strcmp(name, "InvokeInterfaceInstruction") == 0 || ImmediateShortInstruction::isInstanceOf(name);
    }
    void release() override { mervolant::Pooled<InvokeInterfaceInstruction>::release(this); }
    std::int32_t getSize() const override { return 5; }
    void read(ByteCodeInput& in) override {
        pc = in.position - 1;
        immediate = std::int32_t(in.readU2());
        count = std::int32_t(in.readU1());
        in.skipByte();
    }
    void write(ByteCodeOutput& out) const override {
        out.writeByte(std::uint32_t(opcode));
        out.writeU2(std::uint32_t(immediate));
        out.writeByte(std::uint32_t(count));
        out.writeByte(0);
    }
};

// multianewarray: class index and the number of dimensions.
class MultianewarrayInstruction : public ImmediateShortInstruction {
public:
    std::int32_t dimensions = 0;

    MultianewarrayInstruction() : ImmediateShortInstruction(InstructionKind::Multianewarray) {}

    static MultianewarrayInstruction* createForOpcode(std::int32_t opcode);

    const char* getClassName() const override { return "MultianewarrayInstruction"; }
    bool isInstanceOf(const char* name) const override {
        return std::strcmp(name, "MultianewarrayInstruction") == 0 || ImmediateShortInstruction::isInstanceOf(name);
    }
    void release() override { mervolant::Pooled<MultianewarrayInstruction>::release(this); }
    std::int32_t getSize() const override { return 4; }
    void read(ByteCodeInput& in) override {
        pc = in.position - 1;
        immediate = std::int32_t(in.readU2());
        dimensions = std::int32_t(in.readU1());
    }
    void write(ByteCodeOutput& out) const override {
        out.writeByte(std::uint32_t(opcode));
        out.writeU2(std::uint32_t(immediate));
        out.writeByte(std::uint32_t(dimensions));
    }
};

}  // namespace tessaform

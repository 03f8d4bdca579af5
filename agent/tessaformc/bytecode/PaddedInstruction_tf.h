#pragma once

#include <cstring>

#include "tessaformc/bytecode/AbstractInstruction_tf.h"

namespace tessaform {

// Base of the two switches: their operands start at the next multiple of four
// counted from the start of the method's code.
class PaddedInstruction : public AbstractInstruction {
public:
    // Set by read when the switch's count cannot fit in the rest of the code
    // (only malformed or cut-off code); the reader refuses such code.
    bool malformed = false;

    const char* getClassName() const override { return "PaddedInstruction"; }
    bool isInstanceOf(const char* name) const override {
        return std::strcmp(name, "PaddedInstruction") == 0 || AbstractInstruction::isInstanceOf(name);
    }

    // Padding bytes in front of the operands of a switch whose opcode is at `offset`.
    static std::int32_t paddingAt(std::int32_t offset) { return (4 - ((offset + 1) & 3)) & 3; }

protected:
    explicit PaddedInstruction(InstructionKind k) : AbstractInstruction(k) {}

    // Sets pc and moves past the padding, stopping at the end of the input.
    void readOpcodeAndPadding(ByteCodeInput& in) {
        pc = in.position - 1;
        malformed = false;
        std::int32_t pad = (4 - (in.position & 3)) & 3;
        for (std::int32_t i = 0; i < pad; ++i) {
            in.skipByte();
        }
    }

    void writeOpcodeAndPadding(ByteCodeOutput& out) const {
        out.writeByte(std::uint32_t(opcode));
        while ((out.size & 3) != 0) {
            out.writeByte(0);
        }
    }
};

}  // namespace tessaform

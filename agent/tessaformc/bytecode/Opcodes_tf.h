#pragma once

#include <cstdint>

#include "tessaformc/bytecode/AbstractInstruction_tf.h"

namespace tessaform {

// JVM opcodes that the library treats specially.
enum Opcode : std::int32_t {
    kNop = 0,
    kIconst0 = 3,
    kBipush = 16,
    kSipush = 17,
    kLdc = 18,
    kIload = 21,
    kAload = 25,
    kIstore = 54,
    kAstore = 58,
    kPop = 87,
    kDup = 89,
    kIinc = 132,
    kIfeq = 153,
    kGoto = 167,
    kJsr = 168,
    kRet = 169,
    kTableswitch = 170,
    kLookupswitch = 171,
    kIreturn = 172,
    kReturn = 177,
    kGetstatic = 178,
    kInvokespecial = 183,
    kInvokestatic = 184,
    kInvokeinterface = 185,
    kInvokedynamic = 186,
    kNew = 187,
    kNewarray = 188,
    kAnewarray = 189,
    kAthrow = 191,
    kWide = 196,
    kMultianewarray = 197,
    kIfnull = 198,
    kIfnonnull = 199,
    kGotoW = 200,
    kJsrW = 201,
};

// The instruction class of each opcode, or kInvalidOpcode for 203-253.
constexpr std::uint8_t kInvalidOpcode = 0xFF;

namespace detail {

constexpr std::uint8_t k(InstructionKind kind) { return std::uint8_t(kind); }

struct OpcodeTable {
    std::uint8_t kind[256];

    constexpr OpcodeTable() : kind() {
        for (int op = 0; op < 256; ++op) {
            kind[op] = kInvalidOpcode;
        }
        auto range = [this](int from, int to, InstructionKind kd) {
            for (int op = from; op <= to; ++op) {
                kind[op] = k(kd);
            }
        };
        range(0, 15, InstructionKind::Simple);
        range(26, 53, InstructionKind::Simple);
        range(59, 131, InstructionKind::Simple);
        range(133, 152, InstructionKind::Simple);
        range(172, 177, InstructionKind::Simple);
        range(190, 191, InstructionKind::Simple);
        range(194, 196, InstructionKind::Simple);
        range(202, 202, InstructionKind::Simple);
        range(254, 255, InstructionKind::Simple);
        range(16, 16, InstructionKind::ImmediateByte);
        range(18, 18, InstructionKind::ImmediateByte);
        range(21, 25, InstructionKind::ImmediateByte);
        range(54, 58, InstructionKind::ImmediateByte);
        range(169, 169, InstructionKind::ImmediateByte);
        range(188, 188, InstructionKind::ImmediateByte);
        range(17, 17, InstructionKind::ImmediateShort);
        range(19, 20, InstructionKind::ImmediateShort);
        range(178, 184, InstructionKind::ImmediateShort);
        range(187, 187, InstructionKind::ImmediateShort);
        range(189, 189, InstructionKind::ImmediateShort);
        range(192, 193, InstructionKind::ImmediateShort);
        range(132, 132, InstructionKind::Increment);
        range(153, 168, InstructionKind::Branch);
        range(198, 199, InstructionKind::Branch);
        range(185, 186, InstructionKind::InvokeInterface);
        range(197, 197, InstructionKind::Multianewarray);
        range(200, 201, InstructionKind::ImmediateInt);
        range(170, 170, InstructionKind::TableSwitch);
        range(171, 171, InstructionKind::LookupSwitch);
    }
};

inline constexpr OpcodeTable kOpcodeTable{};

}  // namespace detail

// The instruction class that decodes `opcode` (0-255), or kInvalidOpcode.
constexpr std::uint8_t opcodeKind(std::int32_t opcode) { return detail::kOpcodeTable.kind[opcode & 0xFF]; }

inline InstructionKind opcodeClass(std::int32_t opcode) { return InstructionKind(opcodeKind(opcode)); }

// Encoded size of a non-switch instruction, wide form when `wide`; 0 for an
// invalid opcode and for the switches, whose size depends on their position.
constexpr std::int32_t encodedSize(std::int32_t opcode, bool wide) {
    switch (opcodeKind(opcode)) {
    case std::uint8_t(InstructionKind::Simple):
        return 1;
    case std::uint8_t(InstructionKind::ImmediateByte):
        return wide && opcode != kBipush && opcode != kLdc && opcode != kNewarray ? 3 : 2;
    case std::uint8_t(InstructionKind::Increment):
        return wide ? 5 : 3;
    case std::uint8_t(InstructionKind::ImmediateShort):
    case std::uint8_t(InstructionKind::Branch):
        return 3;
    case std::uint8_t(InstructionKind::Multianewarray):
        return 4;
    case std::uint8_t(InstructionKind::InvokeInterface):
    case std::uint8_t(InstructionKind::ImmediateInt):
        return 5;
    default:
        return 0;
    }
}

}  // namespace tessaform

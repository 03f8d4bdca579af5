#include "tessaformc/bytecode/ImmediateByteInstruction_tf.h"

namespace tessaform {

ImmediateByteInstruction* ImmediateByteInstruction::create(std::int32_t opcode, std::int32_t value) {
    ImmediateByteInstruction* insn = createForOpcode(opcode, false);
    insn->immediate = value;
    return insn;
}

IncrementInstruction* IncrementInstruction::createForOpcode(std::int32_t opcode, bool isWide) {
    IncrementInstruction* insn = obtainFor<IncrementInstruction>(opcode);
    insn->wide = isWide;
    insn->immediate = 0;
    insn->constant = 0;
    return insn;
}

}  // namespace tessaform

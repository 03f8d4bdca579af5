#include "tessaformc/bytecode/ImmediateIntInstruction_tf.h"

namespace tessaform {

ImmediateIntInstruction* ImmediateIntInstruction::createForOpcode(std::int32_t opcode) {
    ImmediateIntInstruction* insn = mervolant::Pooled<ImmediateIntInstruction>::obtain();
    insn->opcode = opcode;
    insn->pc = 0;
    insn->offset = 0;
    return insn;
}

}  // namespace tessaform

#include "tessaformc/bytecode/ImmediateIntInstruction_tf.h"

namespace tessaform {

ImmediateIntInstruction* ImmediateIntInstruction::createForOpcode(std::int32_t opcode) {
    ImmediateIntInstruction* insn = obtainFor<ImmediateIntInstruction>(opcode);
    insn->offset = 0;
    return insn;
}

}  // namespace tessaform

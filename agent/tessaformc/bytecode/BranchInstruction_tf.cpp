#include "tessaformc/bytecode/BranchInstruction_tf.h"

namespace tessaform {

BranchInstruction* BranchInstruction::createForOpcode(std::int32_t opcode) {
    BranchInstruction* insn = obtainFor<BranchInstruction>(opcode);
    insn->offset = 0;
    return insn;
}

BranchInstruction* BranchInstruction::createIfeq(std::int32_t offset) {
    BranchInstruction* insn = createForOpcode(kIfeq);
    insn->offset = offset;
    return insn;
}

}  // namespace tessaform

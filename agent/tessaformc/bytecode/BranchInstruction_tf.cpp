#include "tessaformc/bytecode/BranchInstruction_tf.h"

namespace tessaform {

BranchInstruction* BranchInstruction::createIfeq(std::int32_t offset) {
    BranchInstruction* insn = createForOpcode(kIfeq);
    insn->offset = offset;
    return insn;
}

}  // namespace tessaform

#include "tessaformc/bytecode/SimpleInstruction_tf.h"

namespace tessaform {

SimpleInstruction* SimpleInstruction::create(std::int32_t opcode) {
    SimpleInstruction* insn = mervolant::Pooled<SimpleInstruction>::obtain();
    insn->opcode = opcode;
    insn->pc = 0;
    return insn;
}

}  // namespace tessaform

#include "tessaformc/bytecode/SimpleInstruction_tf.h"

namespace tessaform {

SimpleInstruction* SimpleInstruction::create(std::int32_t opcode) {
    SimpleInstruction* insn = obtainFor<SimpleInstruction>(opcode);
    return insn;
}

}  // namespace tessaform

#include "tessaformc/bytecode/ImmediateShortInstruction_tf.h"

namespace tessaform {

ImmediateShortInstruction* ImmediateShortInstruction::create(std::int32_t opcode, std::int32_t value) {
    ImmediateShortInstruction* insn = createForOpcode(opcode);
    insn->immediate = value;
    return insn;
}

InvokeInterfaceInstruction* InvokeInterfaceInstruction::createForOpcode(std::int32_t opcode) {
    InvokeInterfaceInstruction* insn = obtainFor<InvokeInterfaceInstruction>(opcode);
    insn->immediate = 0;
    insn->count = 0;
    return insn;
}

MultianewarrayInstruction* MultianewarrayInstruction::createForOpcode(std::int32_t opcode) {
    MultianewarrayInstruction* insn = obtainFor<MultianewarrayInstruction>(opcode);
    insn->immediate = 0;
    insn->dimensions = 0;
    return insn;
}

}  // namespace tessaform

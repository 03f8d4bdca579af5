#include "tessaformc/bytecode/TableSwitchInstruction_tf.h"

namespace tessaform {

TableSwitchInstruction* TableSwitchInstruction::createForOpcode(std::int32_t opcode) {
    TableSwitchInstruction* insn = obtainFor<TableSwitchInstruction>(opcode);
    insn->malformed = false;
    insn->defaultOffset = 0;
    insn->low = 0;
    insn->high = 0;
    insn->jumpOffsets.clear();
    return insn;
}

void TableSwitchInstruction::read(ByteCodeInput& in) {
    readOpcodeAndPadding(in);
    defaultOffset = std::int32_t(in.readU4());
    low = std::int32_t(in.readU4());
    high = std::int32_t(in.readU4());
    jumpOffsets.clear();
    std::int64_t count = std::int64_t(high) - std::int64_t(low) + 1;
    if (count < 1) {
        return;
    }
    // A count that the rest of the code cannot hold comes only from broken code:
    // it is not read (and so cannot exhaust memory) and the reader refuses it.
    if (count * 4 > in.remaining()) {
        malformed = true;
        return;
    }
    jumpOffsets.resize(std::size_t(count));
    for (std::int32_t& offset : jumpOffsets) {
        offset = std::int32_t(in.readU4());
    }
}

void TableSwitchInstruction::write(ByteCodeOutput& out) const {
    writeOpcodeAndPadding(out);
    out.writeU4(std::uint32_t(defaultOffset));
    out.writeU4(std::uint32_t(low));
    out.writeU4(std::uint32_t(high));
    for (std::int32_t offset : jumpOffsets) {
        out.writeU4(std::uint32_t(offset));
    }
}

}  // namespace tessaform

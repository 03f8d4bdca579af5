#pragma once

#include <vector>

#include "runtime/Pooled.h"
#include "tessaformc/bytecode/PaddedInstruction_tf.h"

namespace tessaform {

// tableswitch: default, low, high and high - low + 1 jump offsets, all relative
// to the switch's own offset.
class TableSwitchInstruction : public PaddedInstruction {
public:
    std::int32_t defaultOffset = 0;
    std::int32_t low = 0;
    std::int32_t high = 0;
    std::vector<std::int32_t> jumpOffsets;

    TableSwitchInstruction() : PaddedInstruction(InstructionKind::TableSwitch) {}

    static TableSwitchInstruction* createForOpcode(std::int32_t opcode);

    const char* getClassName() const override { return "TableSwitchInstruction"; }
    bool isInstanceOf(const char* name) const override {
        return std::strcmp(name, "TableSwitchInstruction") == 0 || PaddedInstruction::isInstanceOf(name);
    }
    // The jump offsets stay until the next createForOpcode empties them.
    void release() override { mervolant::Pooled<TableSwitchInstruction>::release(this); }
    std::int32_t getSize() const override { return 13 + 4 * std::int32_t(jumpOffsets.size()); }
    void read(ByteCodeInput& in) override;
    void write(ByteCodeOutput& out) const override;
};

}  // namespace tessaform

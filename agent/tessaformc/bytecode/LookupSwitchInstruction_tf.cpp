#include "tessaformc/bytecode/LookupSwitchInstruction_tf.h"

namespace tessaform {

LookupSwitchPair* LookupSwitchPair::create(std::int32_t match, std::int32_t offset) {
    LookupSwitchPair* pair = mervolant::Pooled<LookupSwitchPair>::obtain();
    pair->match = match;
    pair->offset = offset;
    return pair;
}

LookupSwitchInstruction::LookupSwitchInstruction()
    : PaddedInstruction(InstructionKind::LookupSwitch), pairs(gLookupSwitchPairListPool.get()) {}

LookupSwitchInstruction::~LookupSwitchInstruction() {
    releasePairs();
    gLookupSwitchPairListPool.release(pairs);
}

LookupSwitchInstruction* LookupSwitchInstruction::create() {
    return mervolant::Pooled<LookupSwitchInstruction>::obtain();
}

void LookupSwitchInstruction::releasePairs() {
    for (LookupSwitchPair* pair : *pairs) {
        LookupSwitchPair::release(pair);
    }
    pairs->clear();
}

void LookupSwitchInstruction::release() {
    releasePairs();
    mervolant::Pooled<LookupSwitchInstruction>::release(this);
}

void LookupSwitchInstruction::read(ByteCodeInput& in) {
    readOpcodeAndPadding(in);
    releasePairs();
    defaultOffset = std::int32_t(in.readU4());
    std::int32_t npairs = std::int32_t(in.readU4());
    if (npairs < 1) {
        return;
    }
    // See TableSwitchInstruction::read: an impossible count is not read.
    if (std::int64_t(npairs) * 8 > in.remaining()) {
        malformed = true;
        return;
    }
    pairs->reserve(std::size_t(npairs));
    for (std::int32_t i = 0; i < npairs; ++i) {
        std::int32_t match = std::int32_t(in.readU4());
        std::int32_t offset = std::int32_t(in.readU4());
        pairs->push_back(LookupSwitchPair::create(match, offset));
    }
}

void LookupSwitchInstruction::write(ByteCodeOutput& out) const {
    writeOpcodeAndPadding(out);
    out.writeU4(std::uint32_t(defaultOffset));
    out.writeU4(std::uint32_t(pairs->size()));
    for (const LookupSwitchPair* pair : *pairs) {
        out.writeU4(std::uint32_t(pair->match));
        out.writeU4(std::uint32_t(pair->offset));
    }
}

}  // namespace tessaform

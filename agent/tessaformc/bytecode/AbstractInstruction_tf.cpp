#include "tessaformc/bytecode/AbstractInstruction_tf.h"

#include <cstring>

#include "tessaformc/bytecode/LookupSwitchInstruction_tf.h"

namespace tessaform {

// The pools live for the whole process and are never destroyed: pooled
// instructions may still be in use while the process ends.
mervolant::VectorPool<AbstractInstruction*>& gInstructionListPool = *new mervolant::VectorPool<AbstractInstruction*>();
mervolant::VectorPool<AbstractInstruction*>& gCodeListPool = *new mervolant::VectorPool<AbstractInstruction*>();
mervolant::VectorPool<LookupSwitchPair*>& gLookupSwitchPairListPool = *new mervolant::VectorPool<LookupSwitchPair*>();

bool AbstractInstruction::isInstanceOf(const char* name) const {
    return std::strcmp(name, "AbstractInstruction") == 0 || mervolant::Object::isInstanceOf(name);
}

}  // namespace tessaform

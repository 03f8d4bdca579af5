#pragma once

#include <cstdint>
#include <vector>

#include "runtime/Object.h"
#include "runtime/Pooled.h"
#include "runtime/VectorPool.h"
#include "tessaformc/io/ByteCodeInput_tf.h"
#include "tessaformc/io/ByteCodeOutput_tf.h"

namespace tessaform {

class AbstractInstruction;
struct LookupSwitchPair;

// A method body being edited: one object per bytecode instruction.
using InstructionList = std::vector<AbstractInstruction*>;

// Spare instruction lists: results of readByteCode and insertCode.
extern mervolant::VectorPool<AbstractInstruction*>& gInstructionListPool;
// Spare code lists: the code of insertion points and concatCodeLists results.
extern mervolant::VectorPool<AbstractInstruction*>& gCodeListPool;
// Spare pair vectors of lookup switches.
extern mervolant::VectorPool<LookupSwitchPair*>& gLookupSwitchPairListPool;

// The concrete class of an instruction, for the hot loops of code insertion
// (the same answer as the isInstanceOf tests by name, without string compares).
enum class InstructionKind : std::uint8_t {
    Simple,
    Branch,
    ImmediateByte,
    Increment,
    ImmediateShort,
    InvokeInterface,
    Multianewarray,
    ImmediateInt,
    TableSwitch,
    LookupSwitch,
};

// One bytecode instruction. `pc` is the offset of its opcode byte in the code it
// was read from (0 for instructions made by the factories); code insertion
// stores the new offsets there.
class AbstractInstruction : public mervolant::Object {
public:
    std::int32_t opcode = 0;
    std::int32_t pc = 0;

    const char* getClassName() const override { return "AbstractInstruction"; }
    bool isInstanceOf(const char* name) const override;

    // Gives the object back to its class's free list.
    virtual void release() = 0;
    // Encoded size in bytes, without switch padding.
    virtual std::int32_t getSize() const = 0;
    // Reads the operands; the opcode byte has already been consumed.
    virtual void read(ByteCodeInput& in) = 0;
    // Writes the opcode byte and the operands, big-endian.
    virtual void write(ByteCodeOutput& out) const = 0;

    InstructionKind kind() const { return kind_; }
    bool isSwitch() const { return kind_ == InstructionKind::TableSwitch || kind_ == InstructionKind::LookupSwitch; }

protected:
    explicit AbstractInstruction(InstructionKind k) : kind_(k) {}

    // An instruction of class T from its free list with `op` as its opcode and
    // offset 0; the class's own factory resets its operands.
    template <class T>
    static T* obtainFor(std::int32_t op) {
        T* insn = mervolant::Pooled<T>::obtain();
        insn->opcode = op;
        insn->pc = 0;
        return insn;
    }

private:
    InstructionKind kind_;
};

}  // namespace tessaform

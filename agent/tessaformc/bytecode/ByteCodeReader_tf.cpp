#include "tessaformc/bytecode/ByteCodeReader_tf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/FatalAssert.h"
#include "tessaformc/bytecode/BranchInstruction_tf.h"
#include "tessaformc/bytecode/ImmediateByteInstruction_tf.h"
#include "tessaformc/bytecode/ImmediateIntInstruction_tf.h"
#include "tessaformc/bytecode/ImmediateShortInstruction_tf.h"
#include "tessaformc/bytecode/InstructionDispatch_tf.h"
#include "tessaformc/bytecode/LookupSwitchInstruction_tf.h"
#include "tessaformc/bytecode/Opcodes_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"
#include "tessaformc/bytecode/TableSwitchInstruction_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/PrintMessage_tf.h"

namespace tessaform {

namespace {

// Reads the operands with the concrete class's read, called directly.
template <class T>
AbstractInstruction* readOperands(T* insn, ByteCodeInput& in) {
    insn->T::read(in);
    return insn;
}

}  // namespace

AbstractInstruction* readInstruction(ByteCodeInput& in, bool wide) {
    std::int32_t opcode = std::int32_t(in.readU1());
    if (opcodeKind(opcode) == kInvalidOpcode) {
        printErrorMessage("invalid opcode %x", unsigned(opcode));
        return nullptr;
    }
    PaddedInstruction* sw = nullptr;
    switch (opcodeClass(opcode)) {
    case InstructionKind::Simple:
        return readOperands(SimpleInstruction::create(opcode), in);
    case InstructionKind::Branch:
        return readOperands(BranchInstruction::createForOpcode(opcode), in);
    case InstructionKind::ImmediateByte:
        return readOperands(ImmediateByteInstruction::createForOpcode(opcode, wide), in);
    case InstructionKind::Increment:
        return readOperands(IncrementInstruction::createForOpcode(opcode, wide), in);
    case InstructionKind::ImmediateShort:
        return readOperands(ImmediateShortInstruction::createForOpcode(opcode), in);
    case InstructionKind::InvokeInterface:
        return readOperands(InvokeInterfaceInstruction::createForOpcode(opcode), in);
    case InstructionKind::Multianewarray:
        return readOperands(MultianewarrayInstruction::createForOpcode(opcode), in);
    case InstructionKind::ImmediateInt:
        return readOperands(ImmediateIntInstruction::createForOpcode(opcode), in);
    case InstructionKind::TableSwitch:
        sw = TableSwitchInstruction::createForOpcode(opcode);
        break;
    case InstructionKind::LookupSwitch: {
        LookupSwitchInstruction* lookup = LookupSwitchInstruction::create();
        lookup->opcode = kLookupswitch;
        lookup->pc = 0;
        sw = lookup;
        break;
    }
    }
    sw->read(in);
    if (sw->malformed) {
        printErrorMessage("invalid switch at code offset %d", sw->pc);
        sw->release();
        return nullptr;
    }
    return sw;
}

void releaseInstructionList(InstructionList* list) {
    // Back to front: the free lists then hand the objects out again in list
    // order, so the next method's instructions lie in memory in the order in
    // which they are walked.
    for (std::size_t i = list->size(); i-- > 0;) {
        releaseInstruction((*list)[i]);
    }
    gInstructionListPool.release(list);
}

InstructionList* readByteCode(const std::uint8_t* code, std::int32_t length, AbstractInstruction* const* leading,
                              std::int32_t leadingCount) {
    InstructionList* list = gInstructionListPool.get();
    if (leading != nullptr && leadingCount > 0) {
        list->insert(list->end(), leading, leading + leadingCount);
    }
    std::size_t firstRead = list->size();
    ByteCodeInput in{code, 0, length};
    bool wide = false;
    while (in.position < length) {
        AbstractInstruction* insn = readInstruction(in, wide);
        if (insn == nullptr) {
            for (std::size_t i = firstRead; i < list->size(); ++i) {
                (*list)[i]->release();
            }
            gInstructionListPool.release(list);
            return nullptr;
        }
        wide = insn->opcode == kWide;
        list->push_back(insn);
    }
    return list;
}

std::int32_t writeByteCode(std::uint8_t** code, const InstructionList& list) {
    ByteCodeOutput out;
    for (const AbstractInstruction* insn : list) {
        writeInstruction(insn, out);
    }
    std::int32_t length = out.size;
    *code = out.takeExactBlock();
    return length;
}

std::int32_t writeClassFile(std::uint8_t** bytes, ClassFile* classFile) {
    // Room for the class as read and what instrumentation usually adds, so
    // that the block is rarely moved while the class is written.
    int64_t expected = int64_t(classFile->_lengthAsRead) + classFile->_lengthAsRead / 8 + 256;
    ByteCodeOutput out(int32_t(expected < INT32_MAX ? expected : INT32_MAX));
    classFile->write(out);
    std::int32_t length = 0;
    *bytes = nullptr;
    if (classFile->getStatus() == STATUS_OK) {
        length = out.size;
        *bytes = out.takeExactBlock();
    } else {
        out.freeBuffer();
    }
    return length;
}

bool switchExtent(const std::uint8_t* code, std::int64_t length, std::int64_t pos, std::int64_t* size,
                  std::int64_t* entries) {
    bool table = code[pos] == kTableswitch;
    std::int64_t header = pos + 1 + PaddedInstruction::paddingAt(std::int32_t(pos));
    if (header + (table ? 12 : 8) > length) {
        return false;
    }
    *entries = table ? std::int64_t(readS4At(code + header + 8)) - readS4At(code + header + 4) + 1
                     : readS4At(code + header + 4);
    *size = header - pos + (table ? 12 + 4 * *entries : 8 + 8 * *entries);
    return true;
}

bool containsArrayAllocation(const std::uint8_t* code, std::int32_t length) {
    std::int64_t pos = 0;
    bool wide = false;
    while (pos < length) {
        std::int32_t opcode = code[pos];
        std::int64_t step;
        switch (opcode) {
        case kNewarray:
        case kAnewarray:
        case kMultianewarray:
            return true;
        case kWide:
            wide = true;
            pos += 1;
            continue;
        case kTableswitch:
        case kLookupswitch: {
            std::int64_t count = 0;
            if (!switchExtent(code, length, pos, &step, &count) || count < 0) {
                return false;
            }
            break;
        }
        default: {
            std::int32_t size = encodedSize(opcode, wide);
            if (size == 0) {
                printErrorMessage("invalid opcode %x", unsigned(opcode));
                return false;
            }
            step = size;
            break;
        }
        }
        wide = false;
        pos += step;
    }
    return false;
}

}  // namespace tessaform

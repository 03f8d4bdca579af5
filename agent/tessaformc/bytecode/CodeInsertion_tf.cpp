#include "tessaformc/bytecode/CodeInsertion_tf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/MessageUtil.h"
#include "tessaformc/bytecode/BranchInstruction_tf.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/InstructionDispatch_tf.h"
#include "tessaformc/bytecode/PaddedInstruction_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"
#include "tessaformc/bytecode/CodeLayout_tf.h"
#include "tessaformc/bytecode/Opcodes_tf.h"
#include "tessaformc/bytecode/StackMapTable_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/ClassMember_tf.h"
#include "tessaformc/structures/CPInfo_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"
#include "tessaformc/structures/LineNumberTableAttribute_tf.h"
#include "tessaformc/structures/LocalVariableTableAttribute_tf.h"

namespace tessaform {

namespace {

struct MappedHandler {
    std::uint32_t start;
    std::uint32_t end;
    std::uint32_t handler;
};

// The new ranges of the exception table, or false when an entry cannot be mapped.
bool remapExceptionTable(const CodeLayout& layout, const CodeAttribute& code, std::vector<MappedHandler>& mapped) {
    std::int32_t n = std::int32_t(layout.oldOffsets.size());
    mapped.resize(code._exceptionTable.size());
    for (std::size_t i = 0; i < code._exceptionTable.size(); ++i) {
        const ExceptionTableEntry* e = code._exceptionTable[i];
        std::int32_t start = layout.mapReference(std::int32_t(e->start_pc));
        std::int32_t handler = layout.mapReference(std::int32_t(e->handler_pc));
        std::int32_t end = layout.mapReference(std::int32_t(e->end_pc));
        if (end < 0 && n > 0 && std::int32_t(e->end_pc) > layout.oldOffsets[std::size_t(n - 1)]) {
            // An end behind the last instruction (normally the code length) stays
            // the same distance behind that instruction.
            std::int32_t lastOld = layout.oldOffsets[std::size_t(n - 1)];
            end = layout.newOffsets[std::size_t(layout.ownIndex[std::size_t(n - 1)])] + (std::int32_t(e->end_pc) - lastOld);
        }
        if (start < 0 || end < 0 || handler < 0) {
            return false;
        }
        mapped[i] = {std::uint32_t(start), std::uint32_t(end), std::uint32_t(handler)};
    }
    return true;
}

void remapLineNumberTable(const CodeLayout& layout, LineNumberTableAttribute* table) {
    for (LineNumberTableEntry* e : table->_entries) {
        std::int32_t start = layout.mapReference(std::int32_t(e->start_pc));
        if (start >= 0) {
            e->start_pc = std::uint32_t(start);
        }
    }
}

void remapLocalVariableTable(const CodeLayout& layout, std::vector<LocalVariableTableEntry*>& entries) {
    for (LocalVariableTableEntry* e : entries) {
        std::int32_t start = layout.mapReference(std::int32_t(e->start_pc));
        if (start < 0) {
            continue;
        }
        std::int32_t end = layout.mapReference(std::int32_t(e->start_pc + e->length));
        e->start_pc = std::uint32_t(start);
        e->length = std::uint32_t((end >= 0 ? end : layout.newLength) - start);
    }
}

void reportStackMapFailure(const CodeAttribute* code, MethodInfo* method, std::int32_t result) {
    ClassFile* classFile = code->owner;
    if (classFile == nullptr || method == nullptr) {
        return;
    }
    ConstantUtf8Info* className = classFile->getClassNameUtf8(classFile->this_class);
    int classLength = className != nullptr ? className->length : 0;
    const char* classBytes = className != nullptr ? reinterpret_cast<const char*>(className->_bytes) : "";
    int nameLength = method->getNameLength();
    const char* name = reinterpret_cast<const char*>(method->getName());
    int descLength = method->getDescriptorLength();
    const char* desc = reinterpret_cast<const char*>(method->getDescriptor());
    if (name == nullptr || desc == nullptr) {
        return;
    }
    bool unknownFrame = result == kStackMapUnknownFrame;
    mervolant::MessageUtil::debug(mervolant::DEBUG_INSTRUMENTATION, unknownFrame ? 1 : 2, "in method %.*s.%.*s%.*s\n",
                                  classLength, classBytes, nameLength, name, descLength, desc);
    if (unknownFrame) {
        std::fprintf(stderr, "Mervolant> in method %.*s.%.*s%.*s\n", classLength, classBytes, nameLength, name,
                     descLength, desc);
        std::fflush(stderr);
    }
}

bool branchesFit(const InstructionList& list) {
    for (const AbstractInstruction* insn : list) {
        if (insn->kind() == InstructionKind::Branch) {
            std::int32_t offset = static_cast<const BranchInstruction*>(insn)->offset;
            if (offset > kMaxBranchOffset || offset < -kMaxBranchOffset) {
                return false;
            }
        }
    }
    return true;
}

bool hasCode(const InstructionList* list) { return list != nullptr && !list->empty(); }

// Whether a point would put code between a wide prefix and the instruction it widens.
bool splitsWide(const InstructionList& oldList, const std::vector<InsertionPoint*>& points) {
    for (const InsertionPoint* p : points) {
        std::int32_t i = p->instructionIndex;
        if (i < 0 || i >= std::int32_t(oldList.size())) {
            continue;
        }
        if (hasCode(p->codeBefore) && i > 0 && oldList[std::size_t(i - 1)]->opcode == kWide) {
            return true;
        }
        if (hasCode(p->codeAfter) && oldList[std::size_t(i)]->opcode == kWide) {
            return true;
        }
    }
    return false;
}

// Applies the checked changes to the code attribute's tables.
void commitTables(const CodeLayout& layout, CodeAttribute* code, const std::vector<MappedHandler>& handlers) {
    for (std::size_t i = 0; i < handlers.size(); ++i) {
        ExceptionTableEntry* e = code->_exceptionTable[i];
        e->start_pc = handlers[i].start;
        e->end_pc = handlers[i].end;
        e->handler_pc = handlers[i].handler;
    }
    // A Code attribute may carry several tables of each kind; every one follows the code.
    for (AttributeInfo* attribute : code->attributes) {
        const char* kind = attribute->getClassName();
        if (std::strcmp(kind, "LineNumberTableAttribute") == 0) {
            remapLineNumberTable(layout, static_cast<LineNumberTableAttribute*>(attribute));
        } else if (std::strcmp(kind, "LocalVariableTableAttribute") == 0) {
            remapLocalVariableTable(layout, static_cast<LocalVariableTableAttribute*>(attribute)->_entries);
        } else if (std::strcmp(kind, "LocalVariableTypeTableAttribute") == 0) {
            remapLocalVariableTable(layout, static_cast<LocalVariableTypeTableAttribute*>(attribute)->_entries);
        }
    }
}

}  // namespace

namespace {

// The checks and changes that follow the layout on both paths: the exception
// table, the StackMapTable (for version 50 on, with the class file known) and
// on success the tables of `code` (which may be null). `newList` is needed only
// for a handler at the end.
std::int32_t relocateTables(const CodeLayout& layout, const InstructionList* newList, CodeAttribute* code,
                            MethodInfo* method, std::int32_t handlerLength, std::int32_t extraFrameOffset,
                            bool thisInitialized, bool withParameters) {
    if (code == nullptr) {
        return kInsertionOk;
    }
    std::vector<MappedHandler> handlers;
    if (!remapExceptionTable(layout, *code, handlers)) {
        return kInsertionBadExceptionTable;
    }
    // Frames exist from version 50 on; a code attribute without its class file has no names to attach them with.
    bool rewriteFrames = code->owner != nullptr && code->owner->_majorVersionAsRead >= 50;
    if (rewriteFrames) {
        std::int32_t handlerStart = handlerLength > 0 ? layout.newLength - handlerLength : -1;
        static const InstructionList& kNoList = *new InstructionList;  // never destroyed
        std::int32_t frames = buildStackMapTable(layout, newList != nullptr ? *newList : kNoList, handlerStart, code,
                                                 method, extraFrameOffset, thisInitialized, withParameters);
        if (frames != kStackMapOk) {
            reportStackMapFailure(code, method, frames);
            return frames == kStackMapHandlerLocals ? kInsertionHandlerLocals : kInsertionBadStackMap;
        }
    }
    commitTables(layout, code, handlers);
    if (rewriteFrames) {
        attachStackMapTable(code);
    }
    return kInsertionOk;
}

}  // namespace

InstructionList* insertCode(InstructionList* oldList, std::vector<InsertionPoint*>* points, CodeAttribute* code,
                            MethodInfo* method, std::int32_t handlerLength, std::int32_t extraFrameOffset,
                            std::int32_t* status, bool thisInitialized, bool withParameters) {
    *status = kInsertionOk;
    if (points == nullptr || points->empty()) {
        // Nothing changes: the method keeps its code and its instructions go back to their pools.
        releaseInstructions(oldList);
        return nullptr;
    }
    CodeLayout& layout = reusedCodeLayout();
    InstructionList* newList = buildInsertedList(*oldList, *points, layout);
    layOut(*oldList, *newList, layout);

    std::int32_t result = splitsWide(*oldList, *points) ? kInsertionSplitsWide : fixBranchOffsets(*oldList, layout);
    if (result == kInsertionOk && (layout.newLength > kMaxInsertedCodeLength || !branchesFit(*newList))) {
        result = kInsertionTooLarge;
    }
    if (result == kInsertionOk) {
        result = relocateTables(layout, newList, code, method, handlerLength, extraFrameOffset, thisInitialized,
                                withParameters);
    }
    if (result != kInsertionOk) {
        *status = result;
        releaseInstructionList(newList);
        return nullptr;
    }
    for (std::size_t i = 0; i < newList->size(); ++i) {
        (*newList)[i]->pc = layout.newOffsets[i];
    }
    return newList;
}

namespace {

// Whether a wide prefix may stand in front of `opcode`.
bool widens(std::int32_t opcode) {
    return (opcode >= kIload && opcode <= kAload) || (opcode >= kIstore && opcode <= kAstore) || opcode == kRet ||
           opcode == kIinc;
}

bool isSwitchOpcode(std::int32_t opcode) { return opcode == kTableswitch || opcode == kLookupswitch; }

// Per opcode what the scan needs: the size in the low bits, kScanRelocated for
// the branches, kScanSlow for what needs a closer look (invalid opcodes, the
// wide prefix, switches, the interface and dynamic calls).
constexpr std::uint8_t kScanSizeMask = 7;
constexpr std::uint8_t kScanRelocated = 8;
constexpr std::uint8_t kScanSlow = 16;
constexpr std::uint8_t kScanReservedByte = 32;  // a fifth byte that must be zero
constexpr std::int64_t kScanLongest = 5;        // the longest instruction but the switches

struct ScanTable {
    std::uint8_t info[256];

    constexpr ScanTable() : info() {
        for (int op = 0; op < 256; ++op) {
            std::int32_t size = encodedSize(op, false);
            std::uint8_t kind = opcodeKind(op);
            bool relocated = kind == std::uint8_t(InstructionKind::Branch) ||
                             kind == std::uint8_t(InstructionKind::ImmediateInt);
            bool slow = size == 0 || op == kWide;
            bool reserved = kind == std::uint8_t(InstructionKind::InvokeInterface);
            info[op] = std::uint8_t(size | (relocated ? kScanRelocated : 0) | (slow ? kScanSlow : 0) |
                                    (reserved ? kScanReservedByte : 0));
        }
    }
};

constexpr ScanTable kScanTable{};

// The size of an old instruction's operands behind its switch padding.
std::int32_t switchBodySize(const CodeScan& scan, std::size_t i) {
    std::int32_t pc = scan.offsets[i];
    return scan.offsets[i + 1] - pc - PaddedInstruction::paddingAt(pc);
}

}  // namespace

bool scanCode(const std::uint8_t* code, std::int32_t length, CodeScan& scan) {
    // At most one instruction per byte, the placeholder and the end.
    std::size_t room = std::size_t(length > 0 ? length : 0) + 2;
    if (scan.offsets.size() < room) {
        scan.offsets.resize(room);
        scan.opcodes.resize(room);
        scan.relocated.resize(room);
    }
    std::int32_t* offsets = scan.offsets.data();
    std::uint8_t* opcodes = scan.opcodes.data();
    std::int32_t* relocated = scan.relocated.data();
    scan.instructions = 0;
    scan.relocatedCount = 0;
    offsets[0] = 0;  // the placeholder
    opcodes[0] = kNop;
    std::int32_t count = 1;
    std::int32_t relocatedCount = 0;
    std::uint32_t reservedBytes = 0;
    std::int64_t pos = 0;
    while (pos < length) {
        std::int32_t opcode = code[pos];
        std::uint8_t info = kScanTable.info[opcode];
        // The common case without a branch on the kind: every store is made,
        // the counts move by what the instruction is.
        if ((info & kScanSlow) == 0 && pos + kScanLongest <= length) {
            offsets[count] = std::int32_t(pos);
            opcodes[count] = std::uint8_t(opcode);
            relocated[relocatedCount] = count;
            relocatedCount += (info & kScanRelocated) != 0;
            reservedBytes |= (info & kScanReservedByte) != 0 ? code[pos + 4] : 0u;
            ++count;
            pos += info & kScanSizeMask;
            continue;
        }
        // Near the end, the wide prefix with the instruction it widens, the switches.
        bool wide = opcode == kWide;
        std::int64_t prefix = wide ? 1 : 0;
        if (wide) {
            if (pos + 1 >= length || !widens(code[pos + 1])) {
                return false;
            }
            offsets[count] = std::int32_t(pos);
            opcodes[count] = kWide;
            ++count;
            opcode = code[pos + 1];
            info = kScanTable.info[opcode];
        }
        std::int64_t at = pos + prefix;
        std::int64_t size = 0;
        if (isSwitchOpcode(opcode)) {
            // A table whose high is below its low (invalid code) is left to the list.
            std::int64_t entries = 0;
            if (!switchExtent(code, length, at, &size, &entries) || entries < (opcode == kTableswitch ? 1 : 0)) {
                return false;
            }
        } else {
            size = encodedSize(opcode, wide);
            if (size == 0 || ((info & kScanReservedByte) != 0 && at + 4 < length && code[at + 4] != 0)) {
                return false;
            }
        }
        if (at + size > length) {
            return false;
        }
        if (isSwitchOpcode(opcode) || (info & kScanRelocated) != 0) {
            relocated[relocatedCount++] = count;
        }
        offsets[count] = std::int32_t(at);
        opcodes[count] = std::uint8_t(opcode);
        ++count;
        pos = at + size;
    }
    if (reservedBytes != 0) {
        return false;
    }
    offsets[count] = length;
    scan.instructions = count;
    scan.relocatedCount = relocatedCount;
    return true;
}

namespace {

// What the byte-level insertion keeps between its passes; reused from one method to the next.
struct ByteInsertion {
    // The points taken, by old instruction index (buildInsertedList's choice).
    std::vector<const InsertionPoint*> taken;
    std::vector<std::int32_t> takenIndex;
    // The new offsets of the old branches and switches, in the order of CodeScan::relocated.
    std::vector<std::int32_t> targets;
};

ByteInsertion& reusedByteInsertion() {
    static ByteInsertion& state = *new ByteInsertion;  // never destroyed: no destructor runs at exit
    return state;
}

void releasePointCode(const std::vector<InsertionPoint*>& points) {
    for (InsertionPoint* p : points) {
        releaseInstructions(p->codeBefore);
        releaseInstructions(p->codeAfter);
    }
}

// Lays out the inserted instructions of one list from new index `*index` and offset `*offset`.
void layOutInserted(const InstructionList* list, CodeLayout& layout, std::int32_t* index, std::int64_t* offset) {
    if (list == nullptr) {
        return;
    }
    for (const AbstractInstruction* insn : *list) {
        std::int32_t at = std::int32_t(std::min<std::int64_t>(*offset, INT32_MAX / 2));
        layout.newOffsets[std::size_t((*index)++)] = at;
        *offset += (insn->isSwitch() ? PaddedInstruction::paddingAt(at) : 0) + instructionSize(insn);
    }
}

bool insertedBranchesFit(const InstructionList* list) { return list == nullptr || branchesFit(*list); }

// The layout of buildInsertedList and layOut, from the scan.
void layOutOnBytes(const CodeScan& scan, const std::vector<InsertionPoint*>& points, CodeLayout& layout,
                   ByteInsertion& state) {
    std::size_t n = std::size_t(scan.count());
    state.taken.clear();
    state.takenIndex.clear();
    std::size_t inserted = 0;
    std::size_t cursor = 0;
    for (std::size_t i = 0; cursor < points.size();) {
        while (cursor < points.size() && points[cursor]->instructionIndex < std::int32_t(i)) {
            ++cursor;
        }
        if (cursor == points.size() || std::size_t(points[cursor]->instructionIndex) >= n) {
            break;
        }
        const InsertionPoint* p = points[cursor];
        i = std::size_t(p->instructionIndex);
        state.taken.push_back(p);
        state.takenIndex.push_back(std::int32_t(i));
        inserted += (p->codeBefore != nullptr ? p->codeBefore->size() : 0) +
                    (p->codeAfter != nullptr ? p->codeAfter->size() : 0);
        ++i;
    }
    layout.indexMap.resize(n);
    layout.ownIndex.resize(n);
    layout.oldOffsets.assign(scan.offsets.begin(), scan.offsets.begin() + std::ptrdiff_t(n));
    layout.oldOffsetsSorted = true;
    layout.oldIndexAt.assign(std::size_t(layout.oldOffsets[n - 1]) + 1, -1);
    std::int32_t* indexAt = layout.oldIndexAt.data();
    for (std::size_t i = 0; i < n; ++i) {
        indexAt[scan.offsets[i]] = std::int32_t(i);
    }
    layout.newOffsets.resize(n + inserted);
    const std::int32_t* old = scan.offsets.data();
    std::int32_t* ownIndex = layout.ownIndex.data();
    std::int32_t* indexMap = layout.indexMap.data();
    std::int32_t* newOffsets = layout.newOffsets.data();
    std::int32_t index = 0;
    std::int64_t offset = 0;
    std::size_t nextTaken = 0;
    std::size_t nextRelocated = 0;
    for (std::size_t i = 0; i < n;) {
        // Up to the next point or switch (whose padding may change) every
        // instruction keeps its size: one shift for the whole run.
        while (nextRelocated < std::size_t(scan.relocatedCount) &&
               (std::size_t(scan.relocated[nextRelocated]) < i ||
                !isSwitchOpcode(scan.opcodes[std::size_t(scan.relocated[nextRelocated])]))) {
            ++nextRelocated;
        }
        std::size_t stop = i == 0 ? 0
                                  : std::min(nextTaken < state.taken.size() ? std::size_t(state.takenIndex[nextTaken]) : n,
                                             nextRelocated < std::size_t(scan.relocatedCount)
                                                 ? std::size_t(scan.relocated[nextRelocated])
                                                 : n);
        if (stop > i) {
            std::int64_t shift = offset - old[i];
            std::int32_t indexShift = index - std::int32_t(i);
            for (std::size_t j = i; j < stop; ++j) {
                std::int32_t own = std::int32_t(j) + indexShift;
                ownIndex[j] = own;
                indexMap[j] = own;
                newOffsets[own] = std::int32_t(std::min<std::int64_t>(old[j] + shift, INT32_MAX / 2));
            }
            index += std::int32_t(stop - i);
            offset = old[stop] + shift;
        }
        if (stop == n) {
            break;
        }
        const InsertionPoint* p = nullptr;
        std::int32_t beforeStart = index;
        if (nextTaken < state.taken.size() && std::size_t(state.takenIndex[nextTaken]) == stop) {
            p = state.taken[nextTaken++];
            layOutInserted(p->codeBefore, layout, &index, &offset);
        }
        std::int32_t own = index++;
        std::int32_t at = std::int32_t(std::min<std::int64_t>(offset, INT32_MAX / 2));
        newOffsets[own] = at;
        if (stop == 0) {
            offset += 1;  // the placeholder nop
        } else if (isSwitchOpcode(scan.opcodes[stop])) {
            offset += PaddedInstruction::paddingAt(at) + switchBodySize(scan, stop);
        } else {
            offset += old[stop + 1] - old[stop];
        }
        ownIndex[stop] = own;
        indexMap[stop] = p != nullptr && p->targetsInsertedCode ? beforeStart : own;
        if (p != nullptr) {
            layOutInserted(p->codeAfter, layout, &index, &offset);
        }
        i = stop + 1;
    }
    layout.newLength = std::int32_t(std::min<std::int64_t>(offset, INT32_MAX / 2));
}

// The new relative offset of a reference from old instruction `from` by `offset`, or false when it lands on
// no old instruction.
bool relocateOnBytes(const CodeScan& scan, const CodeLayout& layout, std::size_t from, std::int32_t offset,
                     std::vector<std::int32_t>& targets) {
    std::int64_t target = std::int64_t(scan.offsets[from]) + offset;
    std::int32_t to = target < 0 || target > INT32_MAX ? -1 : layout.findOld(std::int32_t(target));
    if (to < 0) {
        return false;
    }
    targets.push_back(layout.newOffsets[std::size_t(layout.indexMap[std::size_t(to)])] -
                      layout.newOffsets[std::size_t(layout.ownIndex[from])]);
    return true;
}

// fixBranchOffsets and branchesFit for the old branches and switches: kInsertionOk, kInsertionBadBranchTarget
// or kInsertionTooLarge.
std::int32_t relocateBranches(const std::uint8_t* code, const CodeScan& scan, const CodeLayout& layout,
                              std::vector<std::int32_t>& targets) {
    targets.clear();
    bool fit = true;
    for (std::int32_t r = 0; r < scan.relocatedCount; ++r) {
        std::size_t i = std::size_t(scan.relocated[std::size_t(r)]);
        const std::uint8_t* p = code + scan.offsets[i];
        std::int32_t opcode = p[0];
        if (!isSwitchOpcode(opcode)) {
            bool shortForm = opcodeClass(opcode) == InstructionKind::Branch;
            std::int32_t offset = shortForm ? std::int32_t(std::int16_t((p[1] << 8) | p[2])) : readS4At(p + 1);
            if (!relocateOnBytes(scan, layout, i, offset, targets)) {
                return kInsertionBadBranchTarget;
            }
            fit = fit && (!shortForm || (targets.back() <= kMaxBranchOffset && targets.back() >= -kMaxBranchOffset));
            continue;
        }
        const std::uint8_t* body = p + 1 + PaddedInstruction::paddingAt(scan.offsets[i]);
        std::int32_t count = opcode == kTableswitch ? readS4At(body + 8) - readS4At(body + 4) + 1 : readS4At(body + 4);
        const std::uint8_t* entries = body + (opcode == kTableswitch ? 12 : 8);
        std::int32_t stride = opcode == kTableswitch ? 4 : 8;
        std::int32_t skip = opcode == kTableswitch ? 0 : 4;
        for (std::int32_t k = 0; k < count; ++k) {
            if (!relocateOnBytes(scan, layout, i, readS4At(entries + k * stride + skip), targets)) {
                return kInsertionBadBranchTarget;
            }
        }
        if (!relocateOnBytes(scan, layout, i, readS4At(body), targets)) {
            return kInsertionBadBranchTarget;
        }
    }
    return fit ? kInsertionOk : kInsertionTooLarge;
}

// Writes an old branch or switch with its relocated offsets, taken from `*target` on.
void writeRelocated(const std::uint8_t* code, const CodeScan& scan, std::size_t i, const std::int32_t** target,
                    ByteCodeOutput& out) {
    const std::uint8_t* p = code + scan.offsets[i];
    std::int32_t opcode = p[0];
    out.writeByte(std::uint32_t(opcode));
    if (!isSwitchOpcode(opcode)) {
        std::int32_t offset = *(*target)++;
        if (opcodeClass(opcode) == InstructionKind::Branch) {
            out.writeU2(std::uint32_t(offset));
        } else {
            out.writeU4(std::uint32_t(offset));
        }
        return;
    }
    while ((out.size & 3) != 0) {
        out.writeByte(0);
    }
    const std::uint8_t* body = p + 1 + PaddedInstruction::paddingAt(scan.offsets[i]);
    bool table = opcode == kTableswitch;
    std::int32_t count = table ? readS4At(body + 8) - readS4At(body + 4) + 1 : readS4At(body + 4);
    const std::int32_t* defaultOffset = *target + count;
    out.writeU4(std::uint32_t(*defaultOffset));
    out.writeBytes(body + 4, table ? 8 : 4);  // low and high, or the pair count
    const std::uint8_t* entries = body + (table ? 12 : 8);
    for (std::int32_t k = 0; k < count; ++k) {
        if (!table) {
            out.writeBytes(entries + k * 8, 4);
        }
        out.writeU4(std::uint32_t((*target)[k]));
    }
    *target = defaultOffset + 1;
}

void writeInserted(const InstructionList* list, ByteCodeOutput& out) {
    if (list != nullptr) {
        for (const AbstractInstruction* insn : *list) {
            writeInstruction(insn, out);
        }
    }
}

// The new code: old instructions copied as bytes between the points and the relocated ones.
void writeOnBytes(const std::uint8_t* code, const CodeScan& scan, const ByteInsertion& state,
                  ByteCodeOutput& out) {
    std::size_t n = std::size_t(scan.count());
    std::size_t taken = 0;
    std::size_t relocated = 0;
    const std::int32_t* target = state.targets.data();
    std::int32_t copyFrom = 0;
    for (std::size_t i = 0; i < n;) {
        std::size_t nextPoint = taken < state.takenIndex.size() ? std::size_t(state.takenIndex[taken]) : n;
        std::size_t nextRelocated =
            relocated < std::size_t(scan.relocatedCount) ? std::size_t(scan.relocated[relocated]) : n;
        std::size_t next = i == 0 ? 0 : std::min(nextPoint, nextRelocated);
        if (next > i) {
            out.writeBytes(code + copyFrom, scan.offsets[next] - copyFrom);
        }
        if (next == n) {
            break;
        }
        const InsertionPoint* p = next == nextPoint ? state.taken[taken++] : nullptr;
        if (p != nullptr) {
            writeInserted(p->codeBefore, out);
        }
        if (next == 0) {
            out.writeByte(kNop);
        } else if (next == nextRelocated) {
            writeRelocated(code, scan, next, &target, out);
            ++relocated;
        } else {
            out.writeBytes(code + scan.offsets[next], scan.offsets[next + 1] - scan.offsets[next]);
        }
        if (p != nullptr) {
            writeInserted(p->codeAfter, out);
        }
        i = next + 1;
        copyFrom = scan.offsets[i];
    }
}

// The instruction-list path for what the bytes leave to it.
std::int32_t insertCodeOnList(CodeAttribute* code, std::vector<InsertionPoint*>* points, MethodInfo* method,
                              std::int32_t handlerLength, std::int32_t extraFrameOffset, std::int32_t* status,
                              bool thisInitialized, bool withParameters) {
    AbstractInstruction* leading[] = {SimpleInstruction::create(kNop)};
    InstructionList* old = readByteCode(code->getCode(), code->getCodeLength(), leading, 1);
    if (old == nullptr) {
        leading[0]->release();
        releasePointCode(*points);
        *status = kInsertionBadBranchTarget;
        return -1;
    }
    InstructionList* result = insertCode(old, points, code, method, handlerLength, extraFrameOffset, status,
                                         thisInitialized, withParameters);
    gInstructionListPool.release(old);
    if (result == nullptr) {
        return -1;
    }
    std::uint8_t* block = nullptr;
    std::int32_t length = writeByteCode(&block, *result);
    code->setCode(block, length);
    releaseInstructionList(result);
    return length;
}

}  // namespace

std::int32_t insertCodeOnBytes(CodeAttribute* code, const CodeScan& scan, std::vector<InsertionPoint*>* points,
                               MethodInfo* method, std::int32_t handlerLength, std::int32_t extraFrameOffset,
                               std::int32_t* status, bool thisInitialized, bool withParameters) {
    *status = kInsertionOk;
    if (points == nullptr || points->empty()) {
        return -1;
    }
    if (handlerLength > 0 && (thisInitialized || withParameters)) {
        // The locals of the handler's frame are found from the new
        // instructions; without requested locals its frame holds the
        // Throwable alone and needs none of them.
        return insertCodeOnList(code, points, method, handlerLength, extraFrameOffset, status, thisInitialized,
                                withParameters);
    }
    const std::uint8_t* bytes = code->getCode();
    CodeLayout& layout = reusedCodeLayout();
    ByteInsertion& state = reusedByteInsertion();
    layOutOnBytes(scan, *points, layout, state);

    std::int32_t result = kInsertionOk;
    for (std::size_t k = 0; k < state.taken.size() && result == kInsertionOk; ++k) {
        const InsertionPoint* p = state.taken[k];
        std::int32_t i = state.takenIndex[k];
        if ((hasCode(p->codeBefore) && i > 0 && scan.opcodes[std::size_t(i - 1)] == kWide) ||
            (hasCode(p->codeAfter) && scan.opcodes[std::size_t(i)] == kWide)) {
            result = kInsertionSplitsWide;
        }
    }
    if (result == kInsertionOk) {
        result = relocateBranches(bytes, scan, layout, state.targets);
        if (result == kInsertionBadBranchTarget) {
            // The list path says which reference is broken.
            return insertCodeOnList(code, points, method, handlerLength, extraFrameOffset, status, thisInitialized,
                                    withParameters);
        }
    }
    for (std::size_t k = 0; k < state.taken.size() && result == kInsertionOk; ++k) {
        if (!insertedBranchesFit(state.taken[k]->codeBefore) || !insertedBranchesFit(state.taken[k]->codeAfter)) {
            result = kInsertionTooLarge;
        }
    }
    if (result == kInsertionOk && layout.newLength > kMaxInsertedCodeLength) {
        result = kInsertionTooLarge;
    }
    if (result == kInsertionOk) {
        result = relocateTables(layout, nullptr, code, method, handlerLength, extraFrameOffset, thisInitialized,
                                withParameters);
    }
    if (result != kInsertionOk) {
        *status = result;
        releasePointCode(*points);
        return -1;
    }
    ByteCodeOutput out(layout.newLength > 0 ? layout.newLength : 1);
    writeOnBytes(bytes, scan, state, out);
    releasePointCode(*points);
    std::int32_t length = out.size;
    code->setCode(out.takeExactBlock(), length);
    return length;
}

std::int32_t countParameters(ClassFile* /*classFile*/, MethodInfo* method) {
    const std::uint8_t* p = method->getDescriptor();
    if (p == nullptr) {
        return 0;
    }
    const std::uint8_t* end = p + method->getDescriptorLength();
    std::int32_t count = 0;
    bool inClassName = false;
    for (; p < end && *p != ')'; ++p) {
        if (inClassName) {
            if (*p == ';') {
                inClassName = false;
                ++count;
            }
            continue;
        }
        switch (*p) {
        case 'B':
        case 'C':
        case 'D':
        case 'F':
        case 'I':
        case 'J':
        case 'S':
        case 'Z':
            ++count;
            break;
        case 'L':
            inClassName = true;
            break;
        default:
            break;
        }
    }
    return count;
}

namespace {

void copyName(const std::uint8_t* from, const std::uint8_t* to, char* name, std::size_t capacity) {
    if (name == nullptr || capacity == 0) {
        return;
    }
    std::size_t n = std::size_t(to - from);
    if (n > capacity - 1) {
        n = capacity - 1;
    }
    for (std::size_t i = 0; i < n; ++i) {
        name[i] = char(from[i]);
    }
    name[n] = 0;
}

}  // namespace

char nextDescriptorType(const std::uint8_t** cursor, const std::uint8_t* end, char* name, std::size_t capacity) {
    const std::uint8_t* p = *cursor;
    while (p < end) {
        std::uint8_t c = *p;
        switch (c) {
        case 'B':
        case 'C':
        case 'D':
        case 'F':
        case 'I':
        case 'J':
        case 'S':
        case 'V':
        case 'Z':
            *cursor = p + 1;
            return char(c);
        case 'L':
        case '[': {
            const std::uint8_t* start = p;
            while (p < end && *p == '[') {
                ++p;
            }
            if (p == end) {
                *cursor = end;
                return 0;
            }
            if (*p == 'L') {
                while (p < end && *p != ';') {
                    ++p;
                }
                if (p == end) {
                    *cursor = end;
                    return 0;
                }
            }
            // p is on the element type's last byte.
            if (c == 'L') {
                copyName(start + 1, p, name, capacity);
            } else {
                copyName(start, p + 1, name, capacity);
            }
            *cursor = p + 1;
            return 'L';
        }
        default:
            ++p;
            break;
        }
    }
    *cursor = end;
    return 0;
}

}  // namespace tessaform

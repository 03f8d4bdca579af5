#include "tessaformc/bytecode/CodeLayout_tf.h"

#include <algorithm>

#include "runtime/FatalAssert.h"
#include "tessaformc/bytecode/BranchInstruction_tf.h"
#include "tessaformc/bytecode/ImmediateIntInstruction_tf.h"
#include "tessaformc/bytecode/InstructionDispatch_tf.h"
#include "tessaformc/bytecode/LookupSwitchInstruction_tf.h"
#include "tessaformc/bytecode/TableSwitchInstruction_tf.h"
#include "tessaformc/structures/PrintMessage_tf.h"

namespace tessaform {

CodeLayout& reusedCodeLayout() {
    static CodeLayout& layout = *new CodeLayout;  // never destroyed: no destructor runs at exit
    return layout;
}

std::int32_t findLastOffset(const std::int32_t* offsets, std::int32_t count, std::int32_t pc) {
    const std::int32_t* it = std::upper_bound(offsets, offsets + count, pc);
    if (it == offsets || *(it - 1) != pc) {
        return -1;
    }
    return std::int32_t(it - offsets) - 1;
}

std::int32_t CodeLayout::findOld(std::int32_t pc) const {
    if (oldOffsetsSorted) {
        return pc >= 0 && std::size_t(pc) < oldIndexAt.size() ? oldIndexAt[std::size_t(pc)] : -1;
    }
    for (std::size_t i = oldOffsets.size(); i-- > 0;) {
        if (oldOffsets[i] == pc) {
            return std::int32_t(i);
        }
    }
    return -1;
}

void releaseInstructions(InstructionList* code) {
    if (code != nullptr) {
        for (AbstractInstruction* insn : *code) {
            insn->release();
        }
        code->clear();
    }
}

namespace {

// The instructions of the points that the list did not take go back to their pools.
void releaseDroppedPoints(const std::vector<InsertionPoint*>& points, const std::vector<bool>& taken) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!taken[i]) {
            releaseInstructions(points[i]->codeBefore);
            releaseInstructions(points[i]->codeAfter);
        }
    }
}

}  // namespace

InstructionList* buildInsertedList(const InstructionList& oldList, const std::vector<InsertionPoint*>& points,
                                   CodeLayout& layout) {
    std::size_t n = oldList.size();
    std::size_t capacity = n;
    for (const InsertionPoint* p : points) {
        capacity += (p->codeBefore != nullptr ? p->codeBefore->size() : 0) +
                    (p->codeAfter != nullptr ? p->codeAfter->size() : 0);
    }
    InstructionList* list = gInstructionListPool.get();
    list->reserve(capacity);
    layout.indexMap.resize(n);
    layout.ownIndex.resize(n);
    std::size_t cursor = 0;
    std::vector<bool> taken(points.size(), false);
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; ++i) {
        while (cursor < points.size() && points[cursor]->instructionIndex < std::int32_t(i)) {
            ++cursor;
        }
        // The instructions up to the next point move over as they are.
        std::size_t next = cursor < points.size() ? std::min(n, std::size_t(points[cursor]->instructionIndex)) : n;
        for (; i < next; ++i) {
            std::int32_t own = std::int32_t(list->size());
            list->push_back(oldList[i]);
            layout.ownIndex[i] = own;
            layout.indexMap[i] = own;
        }
        if (i == n) {
            break;
        }
        const InsertionPoint* point = points[cursor];
        taken[cursor] = true;
        ++used;
        std::int32_t beforeStart = std::int32_t(list->size());
        if (point->codeBefore != nullptr) {
            list->insert(list->end(), point->codeBefore->begin(), point->codeBefore->end());
        }
        std::int32_t own = std::int32_t(list->size());
        list->push_back(oldList[i]);
        if (point->codeAfter != nullptr) {
            list->insert(list->end(), point->codeAfter->begin(), point->codeAfter->end());
        }
        layout.ownIndex[i] = own;
        layout.indexMap[i] = point->targetsInsertedCode ? beforeStart : own;
    }
    if (used < points.size()) {
        releaseDroppedPoints(points, taken);
    }
    return list;
}

std::int32_t computeNewOffsets(const InstructionList& list, std::int32_t* offsets, std::int32_t offsetsLength) {
    std::int32_t instructionCount = std::int32_t(list.size());
    MV_ASSERT(instructionCount == offsetsLength);
    std::int64_t offset = 0;
    for (std::int32_t i = 0; i < instructionCount; ++i) {
        const AbstractInstruction* insn = list[std::size_t(i)];
        // Offsets beyond the code limit fail the insertion later; keep them in range.
        offsets[i] = std::int32_t(std::min<std::int64_t>(offset, INT32_MAX / 2));
        if (insn->isSwitch()) {
            offset += PaddedInstruction::paddingAt(offsets[i]);
        }
        offset += instructionSize(insn);
    }
    return std::int32_t(std::min<std::int64_t>(offset, INT32_MAX / 2));
}

void layOut(const InstructionList& oldList, const InstructionList& newList, CodeLayout& layout) {
    std::size_t n = oldList.size();
    layout.oldOffsets.resize(n);
    layout.oldOffsetsSorted = true;
    for (std::size_t i = 0; i < n; ++i) {
        layout.oldOffsets[i] = oldList[i]->pc;
        if (i > 0 && layout.oldOffsets[i] < layout.oldOffsets[i - 1]) {
            layout.oldOffsetsSorted = false;
        }
    }
    layout.oldIndexAt.clear();
    if (layout.oldOffsetsSorted && n > 0 && layout.oldOffsets[0] >= 0) {
        layout.oldIndexAt.assign(std::size_t(layout.oldOffsets[n - 1]) + 1, -1);
        for (std::size_t i = 0; i < n; ++i) {
            layout.oldIndexAt[std::size_t(layout.oldOffsets[i])] = std::int32_t(i);
        }
    } else {
        layout.oldOffsetsSorted = false;
    }
    layout.newOffsets.resize(newList.size());
    layout.newLength = computeNewOffsets(newList, layout.newOffsets.data(), std::int32_t(newList.size()));
}

std::int32_t findBranchTarget(const InstructionList& oldList, const CodeLayout& layout, std::int32_t branchIndex,
                              std::int32_t offset) {
    std::int64_t target = std::int64_t(oldList[std::size_t(branchIndex)]->pc) + offset;
    std::int32_t index = target < 0 || target > INT32_MAX ? -1 : layout.findOld(std::int32_t(target));
    if (index < 0) {
        printErrorMessage("Invalid branch target");
    }
    return index;
}

namespace {

// The new relative offset for a reference from old instruction `from` to old instruction `to`.
std::int32_t relocate(const CodeLayout& layout, std::size_t from, std::int32_t to) {
    return layout.newOffsets[std::size_t(layout.indexMap[std::size_t(to)])] -
           layout.newOffsets[std::size_t(layout.ownIndex[from])];
}

bool fixOffset(const InstructionList& oldList, const CodeLayout& layout, std::size_t i, std::int32_t& offset) {
    std::int32_t target = findBranchTarget(oldList, layout, std::int32_t(i), offset);
    if (target < 0) {
        return false;
    }
    offset = relocate(layout, i, target);
    return true;
}

}  // namespace

std::int32_t fixBranchOffsets(const InstructionList& oldList, const CodeLayout& layout) {
    // Every offset is resolved, also an offset of 0 (an instruction that jumps
    // to itself keeps doing so, or jumps to code inserted in front of it).
    for (std::size_t i = 0; i < oldList.size(); ++i) {
        AbstractInstruction* insn = oldList[i];
        bool ok = true;
        switch (insn->kind()) {
        case InstructionKind::Branch:
            ok = fixOffset(oldList, layout, i, static_cast<BranchInstruction*>(insn)->offset);
            break;
        case InstructionKind::ImmediateInt:
            ok = fixOffset(oldList, layout, i, static_cast<ImmediateIntInstruction*>(insn)->offset);
            break;
        case InstructionKind::TableSwitch: {
            auto* sw = static_cast<TableSwitchInstruction*>(insn);
            for (std::int32_t& offset : sw->jumpOffsets) {
                ok = ok && fixOffset(oldList, layout, i, offset);
            }
            ok = ok && fixOffset(oldList, layout, i, sw->defaultOffset);
            break;
        }
        case InstructionKind::LookupSwitch: {
            auto* sw = static_cast<LookupSwitchInstruction*>(insn);
            for (LookupSwitchPair* pair : *sw->pairs) {
                ok = ok && fixOffset(oldList, layout, i, pair->offset);
            }
            ok = ok && fixOffset(oldList, layout, i, sw->defaultOffset);
            break;
        }
        default:
            break;
        }
        if (!ok) {
            return 3;
        }
    }
    return 0;
}

}  // namespace tessaform

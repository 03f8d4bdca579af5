#include "tessaformc/bytecode/CodeInsertion_tf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/MessageUtil.h"
#include "tessaformc/bytecode/BranchInstruction_tf.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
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
    std::vector<MappedHandler> handlers;
    if (result == kInsertionOk && code != nullptr) {
        if (!remapExceptionTable(layout, *code, handlers)) {
            result = kInsertionBadExceptionTable;
        }
    }
    // Frames exist from version 50 on; a code attribute without its class file has no names to attach them with.
    bool rewriteFrames = code != nullptr && code->owner != nullptr && code->owner->_majorVersionAsRead >= 50;
    if (result == kInsertionOk && rewriteFrames) {
        std::int32_t handlerStart = handlerLength > 0 ? layout.newLength - handlerLength : -1;
        std::int32_t frames = buildStackMapTable(layout, *newList, handlerStart, code, method, extraFrameOffset,
                                                 thisInitialized, withParameters);
        if (frames != kStackMapOk) {
            reportStackMapFailure(code, method, frames);
            result = frames == kStackMapHandlerLocals ? kInsertionHandlerLocals : kInsertionBadStackMap;
        }
    }
    if (result != kInsertionOk) {
        *status = result;
        releaseInstructionList(newList);
        return nullptr;
    }
    if (code != nullptr) {
        commitTables(layout, code, handlers);
        if (rewriteFrames) {
            attachStackMapTable(code);
        }
    }
    for (std::size_t i = 0; i < newList->size(); ++i) {
        (*newList)[i]->pc = layout.newOffsets[i];
    }
    return newList;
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

#include "tessaformc/bytecode/StackMapTable_tf.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/FatalAssert.h"
#include "runtime/MessageUtil.h"
#include "tessaformc/bytecode/CodeInsertion_tf.h"
#include "tessaformc/bytecode/ImmediateByteInstruction_tf.h"
#include "tessaformc/bytecode/Opcodes_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CPInfo_tf.h"
#include "tessaformc/structures/ClassMember_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"

namespace tessaform {

ByteCodeOutput& gStackMapTableBuffer = *new ByteCodeOutput();

namespace {

constexpr std::uint32_t kTagObject = 7;
constexpr std::uint32_t kTagUninitialized = 8;

}  // namespace

std::int32_t mapOldPc(const std::int32_t* oldOffsets, std::int32_t oldCount, const std::int32_t* newOffsets,
                      const std::int32_t* indexMap, std::int32_t oldPc) {
    MV_ASSERT(oldPc >= 0);
    std::int32_t i = findLastOffset(oldOffsets, oldCount, oldPc);
    if (i < 0) {
        mervolant::MessageUtil::debug(mervolant::DEBUG_INSTRUMENTATION, 10, "DID NOT FIND %d\n", oldPc);
        return -1;
    }
    return newOffsets[indexMap[i]];
}

std::int32_t rewriteVerificationTypes(ByteCodeInput& in, const CodeLayout& layout, std::int32_t count,
                                     ByteCodeOutput& out) {
    for (std::int32_t i = 0; i < count; ++i) {
        if (!in.has(1)) {
            return kStackMapUnknownFrame;
        }
        std::uint32_t tag = in.readU1();
        out.writeByte(tag);
        if (tag == kTagObject || tag == kTagUninitialized) {
            if (!in.has(2)) {
                return kStackMapUnknownFrame;
            }
            std::uint32_t operand = in.readU2();
            if (tag == kTagUninitialized) {
                // The type belongs to the `new` instruction itself, not to code put in front of it.
                std::int32_t newPc = layout.mapInstruction(std::int32_t(operand));
                if (newPc < 0) {
                    mervolant::MessageUtil::debug(mervolant::DEBUG_INSTRUMENTATION, 10, "DID NOT FIND %d\n",
                                                  int(operand));
                    return kStackMapWrongOffsets;
                }
                operand = std::uint32_t(newPc);
            }
            out.writeU2(operand);
        }
    }
    return kStackMapOk;
}

namespace {

std::int32_t truncatedTable() {
    std::fprintf(stderr, "Mervolant> ERROR StackMapTable attribute ends inside its frames\n");
    std::fflush(stderr);
    return kStackMapUnknownFrame;
}

}  // namespace

std::int32_t rewriteStackMapFrames(const std::uint8_t* body, std::int32_t bodyLength, const CodeLayout& layout,
                                   std::int32_t handlerStart, std::int32_t extraFrameOffset,
                                   const std::uint8_t* handlerTail, std::int32_t handlerTailLength,
                                   ByteCodeOutput& out) {
    out.size = 0;
    std::int32_t added = (handlerStart >= 0 ? 1 : 0) + (extraFrameOffset >= 0 ? 1 : 0);
    if (body == nullptr && added == 0) {
        return kStackMapOk;
    }
    ByteCodeInput in{body, 0, body != nullptr ? bodyLength : 0};
    std::int32_t n = body != nullptr ? std::int32_t(in.readU2()) : 0;
    out.writeU2(std::uint32_t(n + added));
    std::int32_t prevNew = 0;
    bool written = false;
    if (extraFrameOffset >= 0) {
        // A frame belongs at the start of an instruction of the new code.
        if (!std::binary_search(layout.newOffsets.begin(), layout.newOffsets.end(), extraFrameOffset) ||
            extraFrameOffset > 0xFFFF) {
            mervolant::MessageUtil::debug(mervolant::DEBUG_INSTRUMENTATION, 2,
                                          "stack map frame at offset %d of no instruction\n", extraFrameOffset);
            return kStackMapWrongOffsets;
        }
        if (extraFrameOffset < 64) {
            out.writeByte(std::uint32_t(extraFrameOffset));  // same_frame
        } else {
            out.writeByte(251);  // same_frame_extended
            out.writeU2(std::uint32_t(extraFrameOffset));
        }
        prevNew = extraFrameOffset;
        written = true;
    }
    std::int32_t prevOld = 0;
    for (std::int32_t f = 0; f < n; ++f) {
        if (!in.has(1)) {
            return truncatedTable();
        }
        std::uint32_t type = in.readU1();
        std::int32_t delta;
        if (type < 64) {
            delta = std::int32_t(type);
        } else if (type < 128) {
            delta = std::int32_t(type) - 64;
        } else if (type < 247) {
            std::fprintf(stderr, "Mervolant> ERROR unknown frame type %d in StackMapTable attribute\n", int(type));
            std::fflush(stderr);
            mervolant::MessageUtil::debug(mervolant::DEBUG_INSTRUMENTATION, 1,
                                          "ERROR unknown frame type %d in StackMapTable attribute\n", int(type));
            return kStackMapUnknownFrame;
        } else if (!in.has(2)) {
            return truncatedTable();
        } else {
            delta = std::int32_t(in.readU2());
        }
        std::int32_t oldPc = f == 0 ? delta : prevOld + delta + 1;
        std::int32_t newPc = layout.mapReference(oldPc);
        if (newPc < 0) {
            mervolant::MessageUtil::debug(mervolant::DEBUG_INSTRUMENTATION, 10, "DID NOT FIND %d\n", oldPc);
            return kStackMapWrongOffsets;
        }
        std::int32_t newDelta = newPc - prevNew - (written ? 1 : 0);
        if (newDelta < 0 || newDelta > 0xFFFF) {
            mervolant::MessageUtil::debug(mervolant::DEBUG_INSTRUMENTATION, 2,
                                          type >= 64 && type < 128 ? "stack map table with wrong offsets (2)\n"
                                                                   : "stack map table with wrong offsets\n");
            return kStackMapWrongOffsets;
        }
        if (type < 64) {
            if (newDelta < 64) {
                out.writeByte(std::uint32_t(newDelta));
            } else {
                out.writeByte(251);
                out.writeU2(std::uint32_t(newDelta));
            }
        } else if (type < 128) {
            if (newDelta < 64) {
                out.writeByte(std::uint32_t(64 + newDelta));
            } else {
                out.writeByte(247);
                out.writeU2(std::uint32_t(newDelta));
            }
            std::int32_t types = rewriteVerificationTypes(in, layout, 1, out);
            if (types != kStackMapOk) {
                return types == kStackMapUnknownFrame ? truncatedTable() : types;
            }
        } else {
            out.writeByte(type);
            out.writeU2(std::uint32_t(newDelta));
            std::int32_t types = kStackMapOk;
            if (type == 247) {
                types = rewriteVerificationTypes(in, layout, 1, out);
            } else if (type >= 252 && type <= 254) {
                types = rewriteVerificationTypes(in, layout, std::int32_t(type) - 251, out);
            } else if (type == 255) {
                for (int part = 0; part < 2 && types == kStackMapOk; ++part) {  // locals, then stack items
                    if (!in.has(2)) {
                        return truncatedTable();
                    }
                    std::uint32_t count = in.readU2();
                    out.writeU2(count);
                    types = rewriteVerificationTypes(in, layout, std::int32_t(count), out);
                }
            }
            if (types != kStackMapOk) {
                return types == kStackMapUnknownFrame ? truncatedTable() : types;
            }
        }
        prevOld = oldPc;
        prevNew = newPc;
        written = true;
    }
    if (handlerStart >= 0) {
        std::int32_t delta = written ? handlerStart - prevNew - 1 : handlerStart;
        if (delta < 0) {
            mervolant::MessageUtil::debug(mervolant::DEBUG_INSTRUMENTATION, 2, "stack map table with wrong offsets\n");
            return kStackMapWrongOffsets;
        }
        out.writeByte(255);
        out.writeU2(std::uint32_t(delta));
        out.writeBytes(handlerTail, handlerTailLength);
    }
    return kStackMapOk;
}

namespace {

constexpr std::uint32_t kTagTop = 0;
constexpr std::uint32_t kTagInteger = 1;
constexpr std::uint32_t kTagFloat = 2;
constexpr std::uint32_t kTagDouble = 3;
constexpr std::uint32_t kTagLong = 4;
constexpr std::uint32_t kTagUninitializedThis = 6;
// Not a verification tag: a reference whose type is not known (the value of an astore).
constexpr std::uint32_t kTagSomeReference = 0x100;

// The type of one local-variable slot; a long or double takes two slots, the
// second marked as such.
struct SlotType {
    std::uint32_t tag = kTagTop;
    bool secondHalf = false;
    // Object: the internal name of its class (or an array descriptor), as bytes of the class.
    const std::uint8_t* name = nullptr;
    std::int32_t nameLength = 0;

    bool isWide() const { return !secondHalf && (tag == kTagLong || tag == kTagDouble); }
    // Types of which nothing is known (an unknown reference, an object without a name) equal none.
    bool operator==(const SlotType& o) const {
        if (tag != o.tag || secondHalf != o.secondHalf || tag == kTagSomeReference) {
            return false;
        }
        return tag != kTagObject || (nameLength == o.nameLength && name != nullptr && o.name != nullptr &&
                                     std::memcmp(name, o.name, std::size_t(nameLength)) == 0);
    }
};

using Slots = std::vector<SlotType>;

void pushType(Slots& slots, SlotType type) {
    slots.push_back(type);
    if (type.isWide()) {
        SlotType half;
        half.tag = type.tag;
        half.secondHalf = true;
        slots.push_back(half);
    }
}

SlotType objectType(const std::uint8_t* name, std::int32_t length) {
    SlotType t;
    t.tag = kTagObject;
    t.name = name;
    t.nameLength = length;
    return t;
}

// The class name of a Class constant, or an unknown reference for an index
// that is none (without refusing the class: the JVM judges such frames).
SlotType classType(ClassFile* classFile, std::uint32_t index) {
    SlotType unknown;
    unknown.tag = kTagSomeReference;
    if (index < 1 || index >= std::uint32_t(classFile->getConstantPoolCount())) {
        return unknown;
    }
    CPInfo* c = classFile->getConstant(index);
    if (c == nullptr || c->tag() != CONSTANT_Class) {
        return unknown;
    }
    std::uint32_t nameIndex = static_cast<ConstantClassInfo*>(c)->name_index;
    if (nameIndex < 1 || nameIndex >= std::uint32_t(classFile->getConstantPoolCount())) {
        return unknown;
    }
    CPInfo* name = classFile->getConstant(nameIndex);
    if (name == nullptr || name->tag() != CONSTANT_Utf8) {
        return unknown;
    }
    auto* utf8 = static_cast<ConstantUtf8Info*>(name);
    return objectType(utf8->_bytes, utf8->length);
}

// The locals on entry to the method: `this` (uninitialized in a constructor)
// and the parameters of its descriptor.
Slots entryLocals(ClassFile* classFile, MethodInfo* method) {
    Slots slots;
    if ((method->access_flags & 0x0008) == 0) {
        if (method->nameEquals("<init>")) {
            SlotType t;
            t.tag = kTagUninitializedThis;
            slots.push_back(t);
        } else {
            slots.push_back(classType(classFile, classFile->this_class));
        }
    }
    const std::uint8_t* cursor = method->getDescriptor();
    if (cursor == nullptr) {
        return slots;
    }
    const std::uint8_t* end = cursor + method->getDescriptorLength();
    std::vector<char> name(std::size_t(method->getDescriptorLength()) + 1);
    std::int32_t parameters = countParameters(classFile, method);
    for (std::int32_t i = 0; i < parameters; ++i) {
        SlotType t;
        switch (nextDescriptorType(&cursor, end, name.data(), name.size())) {
        case 'F':
            t.tag = kTagFloat;
            break;
        case 'D':
            t.tag = kTagDouble;
            break;
        case 'J':
            t.tag = kTagLong;
            break;
        case 'L': {
            // The name lies in the descriptor just in front of the cursor (a class without its ';').
            std::int32_t length = std::int32_t(std::strlen(name.data()));
            t = objectType(cursor - length - (name[0] == '[' ? 0 : 1), length);
            break;
        }
        case 0:
            return slots;
        default:
            t.tag = kTagInteger;
            break;
        }
        pushType(slots, t);
    }
    return slots;
}

// Reads one verification type of a frame; false when the table ends inside it.
bool readFrameType(ByteCodeInput& in, ClassFile* classFile, SlotType& type) {
    if (!in.has(1)) {
        return false;
    }
    type = SlotType();
    type.tag = in.readU1();
    if (type.tag == kTagObject || type.tag == kTagUninitialized) {
        if (!in.has(2)) {
            return false;
        }
        std::uint32_t operand = in.readU2();
        if (type.tag == kTagObject) {
            type = classType(classFile, operand);
        }
    }
    return true;
}

bool skipFrameTypes(ByteCodeInput& in, ClassFile* classFile, std::uint32_t count) {
    SlotType ignored;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!readFrameType(in, classFile, ignored)) {
            return false;
        }
    }
    return true;
}

// The slots of a catch-all handler's frame and what is known of them: each
// requested type is kept only where every instruction of the protected range
// provably has it in that slot.
class HandlerLocals {
public:
    // `withThis`: slot 0 holds `this`, written as this_class.
    HandlerLocals(Slots requested, bool withThis)
        : slots_(std::move(requested)), requested_(slots_), withThis_(withThis) {}

    // Keeps only the slots whose type equals the given locals' (slots beyond them are unset).
    void keepCommon(const Slots& locals) {
        for (std::size_t s = 0; s < slots_.size(); ++s) {
            if (s >= locals.size() || !(locals[s] == slots_[s])) {
                demote(s);
            }
        }
    }
    // A store of a value of `tag` (kTagSomeReference for a reference) into `slot`.
    void store(std::size_t slot, std::uint32_t tag) {
        if (slot >= slots_.size()) {
            return;
        }
        bool keeps = tag != kTagSomeReference && slots_[slot].tag == tag && !slots_[slot].secondHalf;
        if (!keeps) {
            demote(slot);
            if (tag == kTagLong || tag == kTagDouble) {
                demote(slot + 1);
            }
        }
    }
    void demoteAll() {
        for (std::size_t s = 0; s < slots_.size(); ++s) {
            demote(s);
        }
    }
    // Whether the handler may read `slot`: unrequested slots are the handler's own business.
    bool readable(std::size_t slot) const {
        return slot >= slots_.size() || requested_[slot].tag == kTagTop || slots_[slot].tag != kTagTop;
    }
    // number_of_locals and the locals of the frame, trailing unset slots left out.
    void write(ClassFile* classFile, ByteCodeOutput& out) const {
        std::size_t used = slots_.size();
        while (used > 0 && slots_[used - 1].tag == kTagTop) {
            --used;
        }
        std::uint32_t entries = 0;
        for (std::size_t s = 0; s < used; ++s) {
            entries += slots_[s].secondHalf ? 0 : 1;
        }
        out.writeU2(entries);
        for (std::size_t s = 0; s < used; ++s) {
            const SlotType& t = slots_[s];
            if (t.secondHalf) {
                continue;
            }
            out.writeByte(t.tag);
            if (t.tag == kTagObject) {
                out.writeU2(s == 0 && withThis_ ? classFile->this_class : classIndex(classFile, t));
            }
        }
    }

private:
    static std::uint32_t classIndex(ClassFile* classFile, const SlotType& t) {
        std::string name(reinterpret_cast<const char*>(t.name), std::size_t(t.nameLength));
        return classFile->findOrAddClass(name.c_str());
    }
    void demote(std::size_t slot) {
        if (slot >= slots_.size() || slots_[slot].tag == kTagTop) {
            return;
        }
        bool wide = slots_[slot].isWide();
        bool half = slots_[slot].secondHalf;
        slots_[slot] = SlotType();
        if (wide) {
            demote(slot + 1);
        } else if (half && slot > 0) {
            demote(slot - 1);
        }
    }

    Slots slots_;
    Slots requested_;
    bool withThis_;
};

// Narrows the handler's locals to what the method's own frames declare at
// every frame of the old StackMapTable; false when the table cannot be read.
bool keepWhatFramesDeclare(const std::uint8_t* body, std::int32_t bodyLength, ClassFile* classFile,
                           Slots locals, HandlerLocals& handler) {
    ByteCodeInput in{body, 0, bodyLength};
    if (!in.has(2)) {
        return false;
    }
    std::uint32_t n = in.readU2();
    SlotType type;
    for (std::uint32_t f = 0; f < n; ++f) {
        if (!in.has(1)) {
            return false;
        }
        std::uint32_t frameType = in.readU1();
        if (frameType >= 128 && frameType < 247) {
            return false;
        }
        if (frameType >= 247 && !in.has(2)) {
            return false;
        }
        if (frameType >= 247) {
            in.readU2();  // offset_delta
        }
        if ((frameType >= 64 && frameType < 128) || frameType == 247) {
            if (!readFrameType(in, classFile, type)) {
                return false;
            }
        } else if (frameType >= 248 && frameType <= 250) {
            for (std::uint32_t k = 0; k < 251 - frameType && !locals.empty(); ++k) {
                bool half = locals.back().secondHalf;
                locals.pop_back();
                if (half && !locals.empty()) {
                    locals.pop_back();
                }
            }
        } else if (frameType >= 252 && frameType <= 254) {
            for (std::uint32_t k = 0; k < frameType - 251; ++k) {
                if (!readFrameType(in, classFile, type)) {
                    return false;
                }
                pushType(locals, type);
            }
        } else if (frameType == 255) {
            if (!in.has(2)) {
                return false;
            }
            locals.clear();
            std::uint32_t count = in.readU2();
            for (std::uint32_t k = 0; k < count; ++k) {
                if (!readFrameType(in, classFile, type)) {
                    return false;
                }
                pushType(locals, type);
            }
            if (!in.has(2) || !skipFrameTypes(in, classFile, in.readU2())) {
                return false;
            }
        }
        handler.keepCommon(locals);
    }
    return true;
}

// The local index operand of an instruction that names its local (iload, istore, iinc, ret ...).
bool explicitLocal(const AbstractInstruction* insn, std::size_t& slot) {
    if (insn->kind() != InstructionKind::ImmediateByte && insn->kind() != InstructionKind::Increment) {
        return false;
    }
    slot = std::size_t(static_cast<const ImmediateByteInstruction*>(insn)->immediate);
    return true;
}

// The local slot and the value tag of a store (from `firstExplicit` kIstore)
// or load (kIload) instruction, iinc counting as both; false for other instructions.
bool localAccess(const AbstractInstruction* insn, std::int32_t firstExplicit, std::int32_t firstImplicit,
                 std::size_t& slot, std::uint32_t& tag) {
    static const std::uint32_t kTags[] = {kTagInteger, kTagLong, kTagFloat, kTagDouble, kTagSomeReference};
    std::int32_t op = insn->opcode;
    if (op >= firstExplicit && op < firstExplicit + 5) {
        tag = kTags[op - firstExplicit];
        return explicitLocal(insn, slot);
    }
    if (op >= firstImplicit && op < firstImplicit + 20) {
        slot = std::size_t((op - firstImplicit) % 4);
        tag = kTags[(op - firstImplicit) / 4];
        return true;
    }
    if (op == kIinc) {
        tag = kTagInteger;
        return explicitLocal(insn, slot);
    }
    return false;
}

constexpr std::int32_t kIstore0 = 59;
constexpr std::int32_t kIload0 = 26;

// number_of_locals, the locals, and the stack of one Throwable, of the frame
// of a catch-all handler at `handlerStart`, the end of the new code. The
// locals are those that the flags ask for (`this`, the parameters) where the
// whole protected range provably holds them; kStackMapHandlerLocals when the
// handler's own code reads a requested local that does not hold its type there.
std::int32_t writeHandlerTail(const CodeLayout& layout, const InstructionList& newList, std::int32_t handlerStart,
                              CodeAttribute* code, MethodInfo* method, bool thisInitialized, bool withParameters,
                              ByteCodeOutput& out) {
    ClassFile* classFile = code->owner;
    Slots entry = entryLocals(classFile, method);
    Slots requested = entry;
    std::size_t self = (method->access_flags & 0x0008) != 0 ? 0 : 1;
    if (!withParameters) {
        requested.resize(self);
    }
    if (self == 1) {
        // `this` as an initialized object of this class (not yet so on entry to a constructor).
        requested[0] = thisInitialized ? classType(classFile, classFile->this_class) : SlotType();
    }
    HandlerLocals handler(requested, self == 1);
    handler.keepCommon(entry);
    AttributeInfo* table = code->findStackMapTable();
    if (table != nullptr &&
        !keepWhatFramesDeclare(table->getBytes(), table->getAttributeLength(), classFile, entry, handler)) {
        handler.demoteAll();
    }
    for (std::size_t i = 0; i < newList.size(); ++i) {
        std::size_t slot = 0;
        std::uint32_t tag = 0;
        if (layout.newOffsets[i] < handlerStart) {
            if (localAccess(newList[i], kIstore, kIstore0, slot, tag)) {
                handler.store(slot, tag);
            }
        } else if (localAccess(newList[i], kIload, kIload0, slot, tag) ||
                   (newList[i]->opcode == kRet && explicitLocal(newList[i], slot))) {
            bool wide = newList[i]->opcode != kRet && (tag == kTagLong || tag == kTagDouble);
            if (!handler.readable(slot) || (wide && !handler.readable(slot + 1))) {
                mervolant::MessageUtil::debug(mervolant::DEBUG_INSTRUMENTATION, 2,
                                              "catch-all handler reads local %d, which the method overwrites\n",
                                              int(slot));
                return kStackMapHandlerLocals;
            }
        }
    }
    handler.write(classFile, out);
    out.writeU2(1);
    out.writeByte(kTagObject);
    out.writeU2(classFile->getThrowableClassIndex());
    return kStackMapOk;
}

}  // namespace

std::int32_t buildStackMapTable(const CodeLayout& layout, const InstructionList& newList, std::int32_t handlerStart,
                                CodeAttribute* code, MethodInfo* method, std::int32_t extraFrameOffset,
                                bool thisInitialized, bool withParameters) {
    AttributeInfo* table = code->findStackMapTable();
    ByteCodeOutput tail;
    if (handlerStart >= 0) {
        if (method != nullptr && (thisInitialized || withParameters)) {
            std::int32_t locals = writeHandlerTail(layout, newList, handlerStart, code, method, thisInitialized,
                                                   withParameters, tail);
            if (locals != kStackMapOk) {
                tail.freeBuffer();
                gStackMapTableBuffer.size = 0;
                return locals;
            }
        } else {
            // Without requested locals (or without the method) the frame
            // holds no locals, only the Throwable.
            tail.writeU2(0);
            tail.writeU2(1);
            tail.writeByte(kTagObject);
            tail.writeU2(code->owner->getThrowableClassIndex());
        }
    }
    std::int32_t result = rewriteStackMapFrames(table != nullptr ? table->getBytes() : nullptr,
                                                table != nullptr ? table->getAttributeLength() : 0, layout,
                                                handlerStart, extraFrameOffset, tail.data, tail.size,
                                                gStackMapTableBuffer);
    tail.freeBuffer();
    if (result != kStackMapOk) {
        gStackMapTableBuffer.size = 0;
    }
    return result;
}

void attachStackMapTable(CodeAttribute* code) {
    if (gStackMapTableBuffer.size == 0) {
        return;
    }
    AttributeInfo* table = code->findStackMapTable();
    if (table == nullptr) {
        table = AttributeInfo::create();
        table->owner = code->owner;
        table->name_index = code->owner->getStackMapTableNameIndex();
        code->attributes.push_back(table);
    }
    std::int32_t length = gStackMapTableBuffer.size;
    std::uint8_t* block = static_cast<std::uint8_t*>(std::malloc(std::size_t(length)));
    MV_ASSERT_NOT_NULL(block);
    std::memcpy(block, gStackMapTableBuffer.data, std::size_t(length));
    table->setOwnedBytes(block, length);
}

std::int32_t rewriteStackMapTable(const CodeLayout& layout, const InstructionList& newList, std::int32_t handlerStart,
                                  CodeAttribute* code, MethodInfo* method, std::int32_t extraFrameOffset,
                                  bool thisInitialized, bool withParameters) {
    std::int32_t result = buildStackMapTable(layout, newList, handlerStart, code, method, extraFrameOffset,
                                             thisInitialized, withParameters);
    if (result == kStackMapOk) {
        attachStackMapTable(code);
    }
    return result;
}

void createDefaultStackMapTable(CodeAttribute* code, std::int32_t offset) {
    gStackMapTableBuffer.size = 0;
    gStackMapTableBuffer.writeU2(1);
    gStackMapTableBuffer.writeByte(std::uint32_t(offset));
    attachStackMapTable(code);
}

}  // namespace tessaform

#include "tessaformc/bytecode/StackMapTable_tf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/FatalAssert.h"
#include "runtime/MessageUtil.h"
#include "tessaformc/bytecode/CodeInsertion_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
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
        out.writeByte(std::uint32_t(extraFrameOffset));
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

// number_of_locals, the locals, and the stack of one Throwable, of the frame
// of a catch-all handler at the end of the method.
void writeHandlerTail(ClassFile* classFile, MethodInfo* method, bool thisInitialized, bool withParameters,
                      ByteCodeOutput& out) {
    bool isStatic = (method->access_flags & 0x0008) != 0;
    std::int32_t parameters = withParameters ? countParameters(classFile, method) : 0;
    if ((withParameters && parameters > 0) || thisInitialized) {
        out.writeU2(std::uint32_t((isStatic ? 0 : 1) + parameters));
        if (!isStatic) {
            if (thisInitialized) {
                out.writeByte(kTagObject);
                out.writeU2(classFile->this_class);
            } else {
                out.writeByte(0);
            }
        }
        const std::uint8_t* cursor = method->getDescriptor();
        const std::uint8_t* end = cursor + method->getDescriptorLength();
        std::vector<char> name(std::size_t(method->getDescriptorLength()) + 1);
        for (std::int32_t i = 0; i < parameters; ++i) {
            switch (nextDescriptorType(&cursor, end, name.data(), name.size())) {
            case 'F':
                out.writeByte(2);
                break;
            case 'D':
                out.writeByte(3);
                break;
            case 'J':
                out.writeByte(4);
                break;
            case 'L':
                out.writeByte(kTagObject);
                out.writeU2(classFile->findOrAddClass(name.data()));
                break;
            default:
                out.writeByte(1);
                break;
            }
        }
    } else {
        out.writeU2(0);
    }
    out.writeU2(1);
    out.writeByte(kTagObject);
    out.writeU2(classFile->getThrowableClassIndex());
}

}  // namespace

std::int32_t buildStackMapTable(const CodeLayout& layout, std::int32_t handlerStart, CodeAttribute* code,
                                MethodInfo* method, std::int32_t extraFrameOffset, bool thisInitialized,
                                bool withParameters) {
    AttributeInfo* table = code->findStackMapTable();
    ByteCodeOutput tail;
    if (handlerStart >= 0) {
        if (method != nullptr) {
            writeHandlerTail(code->owner, method, thisInitialized, withParameters, tail);
        } else {
            // Without the method the frame holds no locals, only the Throwable.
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

std::int32_t rewriteStackMapTable(const CodeLayout& layout, std::int32_t handlerStart, CodeAttribute* code,
                                  MethodInfo* method, std::int32_t extraFrameOffset, bool thisInitialized,
                                  bool withParameters) {
    std::int32_t result =
        buildStackMapTable(layout, handlerStart, code, method, extraFrameOffset, thisInitialized, withParameters);
    if (result == kStackMapOk) {
        attachStackMapTable(code);
    }
    return result;
}

void createDefaultStackMapTable(CodeAttribute* code) {
    gStackMapTableBuffer.size = 0;
    gStackMapTableBuffer.writeU2(1);
    gStackMapTableBuffer.writeByte(10);
    attachStackMapTable(code);
}

}  // namespace tessaform

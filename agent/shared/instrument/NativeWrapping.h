#pragma once
#include <cstdint>

#include "instrument/InstrumentationContext.h"

#include "tessaformc/bytecode/AbstractInstruction_tf.h"

namespace tessaform {
class ClassFile;
class CodeAttribute;
class MethodInfo;
}  // namespace tessaform

namespace mervolant {

// The prefix of the native half of a wrapped native method, registered with
// the JVM as the agent's native-method prefix.
constexpr const char* kNativeMethodPrefix = "__vyk_nmp_";
constexpr int kNativeMethodPrefixLength = 10;

// The method's Code attribute; for a native method that gets wrapped, the
// Code of the new non-native method that calls the prefixed native (added to
// the class); otherwise null. With onlyIfMarked only natives whose record is
// already marked wrapped are wrapped (redefinitions may not add methods).
// `className` is the internal name of the class. A descriptor that cannot be
// read refuses the class.
tessaform::CodeAttribute* wrapNativeMethod(InstrumentationContext& ctx, const char* className,
                                           tessaform::ClassFile* classFile, tessaform::MethodInfo* method,
                                           bool onlyIfMarked);

// Whether the method (native or not) would be refused wrapping for what it is
// rather than for the options: prefixed halves, signature-polymorphic and
// caller-sensitive natives.
bool isUnwrappableNative(const char* className, tessaform::MethodInfo* method);

// Appends the wrapper's code to `list`: this and the parameters loaded, the
// call of the prefixed native at Methodref `methodref` (invokestatic, or
// invokespecial on this very class), the return. Answers the stack and local
// size, or -1 for a descriptor that cannot be read.
std::int32_t buildNativeWrapperCode(tessaform::ClassFile* classFile, tessaform::MethodInfo* method,
                                    std::uint32_t methodref, tessaform::InstructionList* list);

// The load opcode of a parameter of descriptor type `type` (slot count
// advanced), or -1 for a character that is not a parameter type.
std::int32_t getLoadOpcode(char type, std::int32_t* slots);
// The return opcode of return type `type` (stack slots through `stackSlots`
// when given), or -1 for a character that is not a return type.
std::int32_t getReturnOpcode(char type, std::int32_t* stackSlots);

} // namespace mervolant

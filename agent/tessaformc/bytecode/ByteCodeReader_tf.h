#pragma once

#include <cstdint>

#include "tessaformc/bytecode/AbstractInstruction_tf.h"

namespace tessaform {

class ClassFile;

// Reads one instruction at the input's position (opcode byte first). `wide` tells
// that the previous instruction was a wide prefix. Gives null, after an error
// line, for an opcode that is not an instruction and for a switch whose count
// cannot fit in the rest of the code.
AbstractInstruction* readInstruction(ByteCodeInput& in, bool wide);

// Decodes `length` code bytes into a list from gInstructionListPool, after the
// `leadingCount` leading instructions (normally the placeholder nop), which
// are appended untouched. The caller owns the list and its instructions.
// Gives null for code that cannot be decoded: the instructions read so far are
// released, the list goes back to the pool and the leading instructions stay
// the caller's.
InstructionList* readByteCode(const std::uint8_t* code, std::int32_t length, AbstractInstruction* const* leading,
                              std::int32_t leadingCount);

// Encodes the list and hands the caller a malloc'ed block of exactly the
// written length through `code` (it normally goes to CodeAttribute::setCode).
// Returns the length.
std::int32_t writeByteCode(std::uint8_t** code, const InstructionList& list);

// Writes the whole class file and hands the caller a malloc'ed block of exactly
// the written length; null and 0 when the class file's status is set (a class
// refused while it was read or changed, or a pool above 65535 slots).
std::int32_t writeClassFile(std::uint8_t** bytes, ClassFile* classFile);

// Whether the code holds a newarray, anewarray or multianewarray, walking the
// bytes by instruction size without building objects.
bool containsArrayAllocation(const std::uint8_t* code, std::int32_t length);

// The big-endian signed 32-bit value at `p`.
inline std::int32_t readS4At(const std::uint8_t* p) {
    return std::int32_t((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
                        std::uint32_t(p[3]));
}

// The extent of the tableswitch or lookupswitch whose opcode is at `pos`:
// its size in bytes (padding and table included) and its number of table
// entries (pairs), which may be negative or run past `length`. False when the
// header does not fit in `length` bytes.
bool switchExtent(const std::uint8_t* code, std::int64_t length, std::int64_t pos, std::int64_t* size,
                  std::int64_t* entries);

// Gives every instruction of the list back to its free list, then the list to
// gInstructionListPool.
void releaseInstructionList(InstructionList* list);

}  // namespace tessaform

#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessaformc/bytecode/AbstractInstruction_tf.h"
#include "tessaformc/bytecode/InsertionPoint_tf.h"

namespace tessaform {

class ClassFile;
class CodeAttribute;
class MethodInfo;

// Outcome of insertCode.
enum InsertionStatus : std::int32_t {
    kInsertionOk = 0,
    kInsertionTooLarge = 1,          // code above 65000 bytes, or a branch beyond +-32766
    kInsertionBadExceptionTable = 2, // an exception-table entry cannot be mapped
    kInsertionBadBranchTarget = 3,   // a branch or switch offset lands on no instruction
    kInsertionBadStackMap = 4,       // the StackMapTable cannot be rewritten for the new code
    kInsertionSplitsWide = 5,        // code placed between a wide prefix and the instruction it widens
    kInsertionHandlerLocals = 6,     // the handler at the end reads a local the protected code does not keep
};

constexpr std::int32_t kMaxInsertedCodeLength = 65000;
constexpr std::int32_t kMaxBranchOffset = 32766;

// Inserts the points' code into a method's instruction list (normally read with
// the leading placeholder nop) and relocates branches, switches, the exception
// table, the line-number and local-variable tables and the StackMapTable of
// `code` (both may be null). The points must be sorted by increasing index.
//
// On success (status 0) returns the new list, whose instructions carry their
// new offsets in pc; the caller owns it and its instructions.
// On failure returns null with status 1-6: every instruction (old and
// inserted) has been released and no table of `code` was changed, so the
// method keeps its old code. With no points it returns null with status 0 and
// releases the old list's instructions (emptying it). In every case the
// caller gives the old list back to gInstructionListPool without releasing
// its instructions, and releases its insertion points.
InstructionList* insertCode(InstructionList* oldList, std::vector<InsertionPoint*>* points, CodeAttribute* code,
                            MethodInfo* method, std::int32_t handlerLength, std::int32_t extraFrameOffset,
                            std::int32_t* status, bool thisInitialized, bool withParameters);

// The instructions of a method's code found without decoding them, indexed
// as in the list that readByteCode gives with one leading placeholder nop
// (index 0, at offset 0).
struct CodeScan {
    // Per instruction its old offset, then the code length (count() + 1 entries
    // used; the vector keeps its size from one scan to the next).
    std::vector<std::int32_t> offsets;
    std::vector<std::uint8_t> opcodes;   // per instruction (count() entries used)
    // The indices of the branches and switches, increasing (relocatedCount entries used).
    std::vector<std::int32_t> relocated;
    std::int32_t instructions = 0;
    std::int32_t relocatedCount = 0;
    std::int32_t count() const { return instructions; }
};

// Scans the code into `scan`; false when the code holds anything that the
// byte-level insertion leaves to the instruction list (invalid or cut-off
// instructions, a wide prefix in front of an instruction it cannot widen,
// switches with impossible counts, non-zero reserved bytes of the interface
// and dynamic calls): then decode the code and use insertCode.
bool scanCode(const std::uint8_t* code, std::int32_t length, CodeScan& scan);

// insertCode for the code of `code` as scanned (scanCode answered true),
// followed by storing the new code in `code`: the bytes, tables and status are
// those of decoding the code with a leading placeholder, insertCode and
// writeByteCode, but unchanged instructions are copied as bytes. Answers the
// new code length, or -1 with `*status` as insertCode sets it (0 when there
// are no points). Every instruction of the points is released; the caller
// releases the points.
std::int32_t insertCodeOnBytes(CodeAttribute* code, const CodeScan& scan, std::vector<InsertionPoint*>* points,
                               MethodInfo* method, std::int32_t handlerLength, std::int32_t extraFrameOffset,
                               std::int32_t* status, bool thisInitialized, bool withParameters);

// The number of parameters in the method's descriptor (a long or double counts one).
std::int32_t countParameters(ClassFile* classFile, MethodInfo* method);

// Moves `*cursor` past the next type of a method descriptor and returns its
// character ('L' for classes and arrays; '(' and ')' are passed over). With a
// buffer, a class writes its internal name and an array its whole descriptor,
// zero-terminated and cut to the buffer's capacity. Returns 0, with the cursor
// at `end`, when no complete type is left before `end`.
char nextDescriptorType(const std::uint8_t** cursor, const std::uint8_t* end, char* name, std::size_t capacity);

inline std::int32_t compareInts(std::int32_t a, std::int32_t b) { return a - b; }

}  // namespace tessaform

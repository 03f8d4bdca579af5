#pragma once

#include <cstdint>

#include "tessaformc/bytecode/CodeLayout_tf.h"
#include "tessaformc/io/ByteCodeOutput_tf.h"

namespace tessaform {

class CodeAttribute;
class MethodInfo;

// The one output buffer of every StackMapTable rewrite; reused, never freed.
extern ByteCodeOutput& gStackMapTableBuffer;

// Results of a StackMapTable rewrite.
enum StackMapResult : std::int32_t {
    kStackMapUnknownFrame = 0,  // a reserved frame type, or a table cut off inside a frame
    kStackMapOk = 1,
    kStackMapWrongOffsets = 2,  // an offset that maps to no instruction, or a negative delta
    kStackMapHandlerLocals = 3, // the handler reads a local that the protected code does not keep
};

// The new offset that a reference to old offset `oldPc` resolves to, by binary
// search of the (sorted) old offsets; -1, after a debug line, when no old
// instruction starts there. Of equal old offsets the last one counts.
std::int32_t mapOldPc(const std::int32_t* oldOffsets, std::int32_t oldCount, const std::int32_t* newOffsets,
                      const std::int32_t* indexMap, std::int32_t oldPc);

// Copies `count` verification types from `in` to `out`; Uninitialized offsets
// follow their `new` instruction itself. kStackMapWrongOffsets for an offset
// that maps to no instruction, kStackMapUnknownFrame for types cut off by the
// end of the table.
std::int32_t rewriteVerificationTypes(ByteCodeInput& in, const CodeLayout& layout, std::int32_t count,
                                     ByteCodeOutput& out);

// Re-encodes a StackMapTable body for the new layout into `out` (reset first).
// `body` is null when the method has none. Prepends a same_frame at
// `extraFrameOffset` (-1 for none; same_frame_extended from 64 on, and
// kStackMapWrongOffsets where no new instruction starts) and appends a full_frame at
// `handlerStart` (or -1) whose tail (number_of_locals through the stack items)
// is `handlerTail`. Leaves `out` empty when there is no table and nothing to add.
std::int32_t rewriteStackMapFrames(const std::uint8_t* body, std::int32_t bodyLength, const CodeLayout& layout,
                                   std::int32_t handlerStart, std::int32_t extraFrameOffset,
                                   const std::uint8_t* handlerTail, std::int32_t handlerTailLength,
                                   ByteCodeOutput& out);

// Builds the method's new StackMapTable body into gStackMapTableBuffer without
// touching the code attribute (see attachStackMapTable), whose owner must be
// set. `newList` is the new code, laid out in `layout`. The handler frame's
// locals are what the flags ask for, `this` (Object of this class with
// `thisInitialized`) and with `withParameters` the parameters, each only
// where every instruction in front of the handler provably holds it: a slot
// that the code stores another value into, or that a frame of the method
// declares otherwise, is Top. A handler whose own code reads such a slot
// gives kStackMapHandlerLocals.
std::int32_t buildStackMapTable(const CodeLayout& layout, const InstructionList& newList, std::int32_t handlerStart,
                                CodeAttribute* code, MethodInfo* method, std::int32_t extraFrameOffset,
                                bool thisInitialized, bool withParameters);

// Gives the code attribute's StackMapTable (added when missing) an owned copy
// of gStackMapTableBuffer; nothing when the buffer is empty.
void attachStackMapTable(CodeAttribute* code);

// buildStackMapTable, then attachStackMapTable when it succeeded. On failure
// the attribute keeps its old body.
std::int32_t rewriteStackMapTable(const CodeLayout& layout, const InstructionList& newList, std::int32_t handlerStart,
                                  CodeAttribute* code, MethodInfo* method, std::int32_t extraFrameOffset,
                                  bool thisInitialized, bool withParameters);

// Makes the method's StackMapTable the one same_frame at `offset` (below 64;
// at offset 10 the body is 00 01 0A).
void createDefaultStackMapTable(CodeAttribute* code, std::int32_t offset = 10);

}  // namespace tessaform

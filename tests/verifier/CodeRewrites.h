#pragma once

// Test rewrites of every method of a class through the byte-code layer: the
// verifier agent applies them to the classes a JVM loads, the unit tests and
// the benchmark to a corpus of class files.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tessaformc/bytecode/BranchInstruction_tf.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/CodeInsertion_tf.h"
#include "tessaformc/bytecode/Opcodes_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"
#include "../unit/tessaformc/ClassFileTestSupport.h"

namespace tessaform_test {

enum class Rewrite {
    Identity,      // decode and encode, nothing inserted
    NopEverywhere, // a nop in front of every instruction, references moved onto it
    EntryExit,     // stack-neutral code at method entry and in front of every return
    CatchAll,      // a catch-all handler that rethrows, appended with its frame
    All,           // the last three together
    EntryBranch,   // entry code that jumps over ten nops to offset 14, with the frame added there
};

// How the code is changed: on its bytes where the library can (insertCodeOnBytes,
// the default), or always through the decoded instruction list (insertCode).
enum class CodePath { Bytes, List };

struct RewriteStats {
    long methods = 0;       // methods with code
    long changed = 0;       // methods whose code was replaced
    long unreadable = 0;    // code that could not be decoded
    long skipped = 0;       // methods the JVM needs unchanged (below)
    long failed[7] = {};    // insertCode failures by status
};

namespace detail {

inline bool isReturn(std::int32_t opcode) { return opcode >= tessaform::kIreturn && opcode <= tessaform::kReturn; }

// Inserts the points' code, gives the old list and the points back and stores
// the new code in `code`. Answers the new code length, or -1 (counted by
// status) when the method keeps its code.
inline std::int32_t insertAndStore(tessaform::InstructionList* old, std::vector<tessaform::InsertionPoint*>& points,
                                   tessaform::CodeAttribute* code, tessaform::MethodInfo* method,
                                   std::int32_t handlerLength, std::int32_t extraFrameOffset, bool thisInitialized,
                                   bool withParameters, RewriteStats& stats) {
    using namespace tessaform;
    std::int32_t status = 0;
    InstructionList* result = insertCode(old, &points, code, method, handlerLength, extraFrameOffset, &status,
                                         thisInitialized, withParameters);
    gInstructionListPool.release(old);
    for (InsertionPoint* p : points) {
        InsertionPoint::release(p);
    }
    if (result == nullptr) {
        ++stats.failed[status >= 0 && status < 7 ? status : 0];
        return -1;
    }
    return storeCode(code, result);
}

// What the rewrites need of the old code: the opcode and number of its
// instructions (with the leading placeholder), from the scan or the list.
struct OldCode {
    const tessaform::CodeScan* scan = nullptr;
    tessaform::InstructionList* list = nullptr;
    std::int32_t count() const { return scan != nullptr ? scan->count() : std::int32_t(list->size()); }
    std::int32_t opcode(std::int32_t i) const {
        return scan != nullptr ? scan->opcodes[std::size_t(i)] : (*list)[std::size_t(i)]->opcode;
    }
};

// insertAndStore on the old code as the path has it.
inline std::int32_t insertAndStore(OldCode& old, std::vector<tessaform::InsertionPoint*>& points,
                                   tessaform::CodeAttribute* code, tessaform::MethodInfo* method,
                                   std::int32_t handlerLength, std::int32_t extraFrameOffset, bool thisInitialized,
                                   bool withParameters, RewriteStats& stats) {
    using namespace tessaform;
    if (old.list != nullptr) {
        return insertAndStore(old.list, points, code, method, handlerLength, extraFrameOffset, thisInitialized,
                              withParameters, stats);
    }
    std::int32_t status = 0;
    std::int32_t length = insertCodeOnBytes(code, *old.scan, &points, method, handlerLength, extraFrameOffset,
                                            &status, thisInitialized, withParameters);
    for (InsertionPoint* p : points) {
        InsertionPoint::release(p);
    }
    if (length < 0) {
        ++stats.failed[status >= 0 && status < 7 ? status : 0];
    }
    return length;
}

inline tessaform::CodeScan& reusedScan() {
    static tessaform::CodeScan& scan = *new tessaform::CodeScan;  // never destroyed
    return scan;
}

}  // namespace detail

// Rewrites one method; false when the method keeps its code.
inline bool rewriteMethod(tessaform::ClassFile* cf, tessaform::MethodInfo* method, Rewrite rewrite,
                          RewriteStats& stats, CodePath path = CodePath::Bytes) {
    using namespace tessaform;
    auto* code = static_cast<CodeAttribute*>(method->findAttribute("CodeAttribute"));
    if (code == nullptr) {
        return false;
    }
    ++stats.methods;
    detail::OldCode old;
    if (path == CodePath::Bytes && rewrite != Rewrite::Identity &&
        scanCode(code->getCode(), code->getCodeLength(), detail::reusedScan())) {
        old.scan = &detail::reusedScan();
    } else {
        old.list = readWithPlaceholder(code->getCode(), code->getCodeLength());
        if (old.list == nullptr) {
            ++stats.unreadable;
            return false;
        }
    }
    if (rewrite == Rewrite::Identity) {
        std::uint8_t* bytes = nullptr;
        std::int32_t length = writeByteCode(&bytes, InstructionList(old.list->begin() + 1, old.list->end()));
        code->setCode(bytes, length);
        releaseInstructionList(old.list);
        ++stats.changed;
        return true;
    }
    // The JVM decides by the bytes of finalize()V whether a class has a
    // finalizer (an empty one does not count); code inserted there would
    // register every object of java/lang/Object for finalization.
    // Likewise the JVM relies on java/lang/Object's constructor being empty.
    bool objectConstructor = cf->super_class == 0 && method->nameEquals("<init>");
    if (objectConstructor || (method->nameEquals("finalize") && method->descriptorEquals("()V"))) {
        if (old.list != nullptr) {
            releaseInstructionList(old.list);
        }
        ++stats.skipped;
        return false;
    }
    if (rewrite == Rewrite::EntryBranch) {
        // iconst_0; ifeq +13; ten nops; then the method at offset 14, a branch target with a same_frame.
        InstructionList* entry = codeOf({kIconst0});
        entry->push_back(BranchInstruction::createIfeq(13));
        for (int i = 0; i < 10; ++i) {
            entry->push_back(SimpleInstruction::create(kNop));
        }
        std::vector<InsertionPoint*> points = {InsertionPoint::create(0, entry, nullptr, false)};
        if (detail::insertAndStore(old, points, code, method, 0, 14, false, false, stats) < 0) {
            return false;
        }
        code->max_stack += 1;
        ++stats.changed;
        return true;
    }
    bool nops = rewrite == Rewrite::NopEverywhere || rewrite == Rewrite::All;
    bool entryExit = rewrite == Rewrite::EntryExit || rewrite == Rewrite::All;
    bool isConstructor = method->nameEquals("<init>");
    // A handler covering a constructor's code before its super call would need
    // the uninitialized `this` in its frame; constructors get no catch-all.
    bool catchAll = (rewrite == Rewrite::CatchAll || rewrite == Rewrite::All) && !isConstructor && old.count() > 1;
    std::vector<InsertionPoint*> points;
    std::int32_t last = old.count() - 1;
    for (std::int32_t i = 0; i <= last; ++i) {
        InstructionList* before = nullptr;
        InstructionList* after = nullptr;
        bool flag = i > 0;
        if (i == 0 && entryExit) {
            before = codeOf({kIconst0, kPop});
        } else if (i > 0 && entryExit && detail::isReturn(old.opcode(i))) {
            before = codeOf({1 /* aconst_null */, kPop});
        }
        // Nothing goes between a wide prefix and the instruction it widens.
        if (i > 0 && nops && old.opcode(i - 1) != kWide) {
            InstructionList* nop = codeOf({kNop});
            InstructionList* both = concatCodeLists(before, nop);
            gCodeListPool.release(nop);
            if (before != nullptr) {
                gCodeListPool.release(before);
            }
            before = both;
        }
        if (i == last && catchAll) {
            after = codeOf({kAthrow});
        }
        if (before != nullptr || after != nullptr) {
            points.push_back(InsertionPoint::create(i, before, after, flag));
        }
    }
    std::int32_t length = detail::insertAndStore(old, points, code, method, catchAll ? 1 : 0, -1, true, true, stats);
    if (length < 0) {
        return false;
    }
    if (entryExit) {
        code->max_stack += 1;
    }
    if (catchAll) {
        std::uint32_t handler = std::uint32_t(length - 1);
        code->_exceptionTable.push_back(ExceptionTableEntry::create(0, handler, handler, 0));
        if (code->max_stack < 1) {
            code->max_stack = 1;
        }
    }
    ++stats.changed;
    return true;
}

// Reads the class, rewrites every method and writes it into `out`; false
// (and `out` untouched) when the class cannot be read or written.
inline bool rewriteClass(const std::uint8_t* bytes, std::int32_t length, Rewrite rewrite,
                         std::vector<std::uint8_t>& out, RewriteStats& stats, CodePath path = CodePath::Bytes) {
    using namespace tessaform;
    ClassFile* cf = ClassFile::create();
    ByteCodeInput in{bytes, 0, length};
    cf->read(in);
    bool ok = cf->getStatus() == STATUS_OK;
    if (ok) {
        for (MethodInfo* method : cf->methods) {
            rewriteMethod(cf, method, rewrite, stats, path);
        }
        std::uint8_t* written = nullptr;
        std::int32_t n = writeClassFile(&written, cf);
        ok = written != nullptr;
        if (ok) {
            out.assign(written, written + n);
            std::free(written);
        }
    }
    ClassFile::release(cf);
    return ok;
}

}  // namespace tessaform_test

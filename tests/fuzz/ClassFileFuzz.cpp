// Fuzz target: any bytes go through the full read and the load hook's
// two-stage read; what is read must write back to the same bytes, and the
// constant-pool additions of the instrumenters must work on what was read;
// code that decodes must encode without losing bytes, the same way twice.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../unit/tessaformc/ClassFileTestSupport.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/io/ByteCodeInput_tf.h"
#include "tessaformc/io/ByteCodeOutput_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"

using namespace tessaform;

namespace {

void expectSame(const ByteCodeOutput& out, const uint8_t* data, size_t size) {
    if (out.size != int32_t(size) || std::memcmp(out.data, data, size) != 0) {
        __builtin_trap();  // read whole but not written back identically
    }
}

// Code that decodes loses no bytes when encoded, and its encoding decodes and
// encodes again to the same bytes. (Reserved operand bytes, such as the zero
// byte of invokeinterface, are written as zero whatever was read; the operand
// bytes missing from a last instruction cut short are read as 0xFF, so that
// instruction comes out whole.)
void decodeAndEncode(const CodeAttribute* code) {
    InstructionList* list = readByteCode(code->getCode(), code->getCodeLength(), nullptr, 0);
    if (list == nullptr) {
        return;  // refused code: the method would keep its bytes
    }
    std::vector<uint8_t> once = tessaform_test::encode(*list);
    releaseInstructionList(list);
    InstructionList* again = readByteCode(once.data(), int32_t(once.size()), nullptr, 0);
    if (int32_t(once.size()) < code->getCodeLength() || again == nullptr) {
        __builtin_trap();
    }
    std::vector<uint8_t> twice = tessaform_test::encode(*again);
    releaseInstructionList(again);
    if (twice != once) {
        __builtin_trap();  // the encoding of decoded code changes when it is read again
    }
}

void exercise(ClassFile* cf) {
    for (MethodInfo* m : cf->methods) {
        m->getNameLength();
        m->getDescriptorLength();
        if (auto* code = static_cast<CodeAttribute*>(m->findAttribute("CodeAttribute"))) {
            code->findStackMapTable();
            decodeAndEncode(code);
        }
    }
    cf->getClassNameUtf8(cf->super_class);
    cf->getThrowableClassIndex();
    cf->getStackMapTableNameIndex();
    cf->findOrAddClass("java/lang/Object");
    cf->addNameAndType("run", "()V");
    ByteCodeOutput out;
    cf->write(out);
    out.freeBuffer();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 24)) {
        return 0;
    }
    // An exactly sized copy, so any read beyond the bytes is caught.
    std::vector<uint8_t> bytes(data, data + size);
    const uint8_t* p = bytes.data();
    int32_t n = int32_t(bytes.size());

    ClassFile* full = ClassFile::create();
    ByteCodeInput in{p, 0, n};
    full->read(in);
    if (full->getStatus() == STATUS_OK) {
        ByteCodeOutput out;
        full->write(out);
        expectSame(out, p, size);
        out.freeBuffer();
        exercise(full);
    }
    ClassFile::release(full);

    ClassFile* staged = ClassFile::create();
    ByteCodeInput header{p, 0, n};
    staged->readHeader(header);
    int32_t fieldsStart = header.position;
    staged->readQuick(header);
    if (staged->getStatus() == STATUS_OK) {
        ByteCodeInput body{p + fieldsStart, 0, n - fieldsStart};
        staged->readBody(body);
        if (staged->getStatus() == STATUS_OK) {
            ByteCodeOutput out;
            staged->write(out);
            expectSame(out, p, size);
            out.freeBuffer();
        }
    }
    ClassFile::release(staged);
    return 0;
}

#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"
#include "tessaformc/io/ByteCodeInput_tf.h"
#include "tessaformc/io/ByteCodeOutput_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"

namespace tessaform_test {

inline tessaform::ByteCodeInput inputOver(const std::vector<uint8_t>& bytes, size_t offset = 0) {
    return tessaform::ByteCodeInput{bytes.data() + offset, 0, int32_t(bytes.size() - offset)};
}

// The bytes anything with a write(ByteCodeOutput&) (class file, constant, attribute) writes.
template <class T>
std::vector<uint8_t> written(T* item) {
    tessaform::ByteCodeOutput out;
    item->write(out);
    std::vector<uint8_t> bytes(out.data, out.data + out.size);
    out.freeBuffer();
    return bytes;
}

inline std::vector<uint8_t> writeClass(tessaform::ClassFile* cf) { return written(cf); }

struct RoundTrip {
    int32_t status = 0;
    std::vector<uint8_t> written;
};

// A class file fully read from `bytes` (which must outlive it); its status tells whether the read succeeded.
inline tessaform::ClassFile* readClass(const std::vector<uint8_t>& bytes) {
    tessaform::ClassFile* cf = tessaform::ClassFile::create();
    tessaform::ByteCodeInput in = inputOver(bytes);
    cf->read(in);
    return cf;
}

// The text of a UTF-8 constant; "<null>" for none.
inline std::string utf8Text(const tessaform::ConstantUtf8Info* u) {
    return u == nullptr ? "<null>" : std::string(reinterpret_cast<const char*>(u->getBytes()), size_t(u->length));
}

// Writes a class that was read (when its read succeeded) and releases it.
inline RoundTrip writeAndRelease(tessaform::ClassFile* cf) {
    RoundTrip r;
    r.status = cf->getStatus();
    if (r.status == 0) {
        r.written = writeClass(cf);
        r.status = cf->getStatus();
    }
    tessaform::ClassFile::release(cf);
    return r;
}

// The full read, then the write (when the read succeeded).
inline RoundTrip fullRoundTrip(const std::vector<uint8_t>& bytes) { return writeAndRelease(readClass(bytes)); }

// The load hook's way: header and quick read, then the body from a second
// input that starts where the fields begin.
inline RoundTrip twoStageRoundTrip(const std::vector<uint8_t>& bytes) {
    tessaform::ClassFile* cf = tessaform::ClassFile::create();
    tessaform::ByteCodeInput in = inputOver(bytes);
    cf->readHeader(in);
    int32_t fieldsStart = in.position;
    cf->readQuick(in);
    if (cf->getStatus() == 0) {
        tessaform::ByteCodeInput body = inputOver(bytes, size_t(fieldsStart));
        cf->readBody(body);
    }
    return writeAndRelease(cf);
}

// Builds class files byte by byte.
struct Bytes {
    std::vector<uint8_t> b;
    Bytes& u1(uint32_t v) {
        b.push_back(uint8_t(v));
        return *this;
    }
    Bytes& u2(uint32_t v) { return u1(v >> 8).u1(v); }
    Bytes& u4(uint32_t v) { return u2(v >> 16).u2(v); }
    Bytes& text(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& utf8(const std::string& s) { return u1(1).u2(uint32_t(s.size())).text(s); }
    Bytes& raw(const std::vector<uint8_t>& v) {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
};

// A class "X" extending java/lang/Object. The pool holds
//   #1 Utf8 "X", #2 Class #1, #3 Utf8 "java/lang/Object", #4 Class #3,
// then the given extra entries (counted in `extraCount` slots); `body` is
// everything after the (empty) interface list: fields, methods, attributes.
inline std::vector<uint8_t> makeClass(const Bytes& extraPool, uint32_t extraCount, const Bytes& body) {
    Bytes c;
    c.u4(0xCAFEBABE).u2(0).u2(52).u2(5 + extraCount);
    c.utf8("X").u1(7).u2(1).utf8("java/lang/Object").u1(7).u2(3);
    c.raw(extraPool.b);
    c.u2(0x21).u2(2).u2(4).u2(0);
    c.raw(body.b);
    return c.b;
}

// No fields, no methods, no attributes.
inline Bytes emptyBody() { return Bytes().u2(0).u2(0).u2(0); }

// The bytes of an instruction list, encoded.
inline std::vector<uint8_t> encode(const tessaform::InstructionList& list) {
    uint8_t* block = nullptr;
    int32_t n = tessaform::writeByteCode(&block, list);
    std::vector<uint8_t> out(block, block + n);
    std::free(block);
    return out;
}

// A code list (for insertion points) of operand-less instructions.
inline tessaform::InstructionList* codeOf(std::initializer_list<int32_t> opcodes) {
    tessaform::InstructionList* list = tessaform::gCodeListPool.get();
    for (int32_t op : opcodes) {
        list->push_back(tessaform::SimpleInstruction::create(op));
    }
    return list;
}

// Reads code behind the leading placeholder nop, as the instrumenters do.
inline tessaform::InstructionList* readWithPlaceholder(const uint8_t* code, int32_t length) {
    tessaform::AbstractInstruction* leading[] = {tessaform::SimpleInstruction::create(0)};
    tessaform::InstructionList* list = tessaform::readByteCode(code, length, leading, 1);
    if (list == nullptr) {
        leading[0]->release();
    }
    return list;
}

inline tessaform::InstructionList* readWithPlaceholder(const std::vector<uint8_t>& code) {
    return readWithPlaceholder(code.data(), int32_t(code.size()));
}

// Encodes the result of an insertion into the code attribute and releases the
// result's instructions; answers the new code length.
inline int32_t storeCode(tessaform::CodeAttribute* code, tessaform::InstructionList* result) {
    uint8_t* block = nullptr;
    int32_t length = tessaform::writeByteCode(&block, *result);
    code->setCode(block, length);
    tessaform::releaseInstructionList(result);
    return length;
}

std::string fixtureDir();
std::vector<uint8_t> loadFixture(const std::string& className);

}  // namespace tessaform_test

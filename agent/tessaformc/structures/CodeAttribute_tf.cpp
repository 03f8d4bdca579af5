#include "tessaformc/structures/CodeAttribute_tf.h"

#include <cstdlib>

namespace tessaform {

ExceptionTableEntry* ExceptionTableEntry::create(uint32_t startPc, uint32_t endPc, uint32_t handlerPc,
                                                 uint32_t catchType) {
    ExceptionTableEntry* e = mervolant::Pooled<ExceptionTableEntry>::obtain();
    e->owner = nullptr;
    e->_used = true;
    e->start_pc = startPc;
    e->end_pc = endPc;
    e->handler_pc = handlerPc;
    e->catch_type = catchType;
    return e;
}

CodeAttribute* CodeAttribute::create() {
    CodeAttribute* a = mervolant::Pooled<CodeAttribute>::obtain();
    a->freeCode();
    // Back to front, so that the free list hands the entries out again in table order.
    for (std::size_t i = a->_exceptionTable.size(); i-- > 0;) {
        ExceptionTableEntry::release(a->_exceptionTable[i]);
    }
    a->_exceptionTable.clear();
    a->max_stack = 0;
    a->max_locals = 0;
    a->resetAttribute();
    return a;
}

void CodeAttribute::freeCode() {
    if (_codeOwned) {
        std::free(const_cast<uint8_t*>(_code));
    }
    _code = nullptr;
    code_length = 0;
    _codeOwned = false;
}

void CodeAttribute::setCode(uint8_t* code, int32_t len) {
    freeCode();
    _code = code;
    code_length = len;
    _codeOwned = true;
}

void CodeAttribute::read(ByteCodeInput& in) {
    max_stack = in.readU2();
    max_locals = in.readU2();
    uint32_t len = in.readU4();
    if (len > uint32_t(INT32_MAX) || !in.has(int64_t(len))) {
        owner->refuseMalformed("Code attribute with %u bytes of code runs past the end of the class", len);
        return;
    }
    code_length = int32_t(len);
    if (code_length > 0) {
        _code = in.data + in.position;
        in.position += code_length;
    }
    uint32_t n = in.readU2();
    if (!in.has(int64_t(n) * 8)) {
        owner->refuseMalformed("exception table with %u entries runs past the end of the class", n);
        return;
    }
    _exceptionTable.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        _exceptionTable[i] = ExceptionTableEntry::createAndRead(in, owner);
    }
    readAttributes(in);
}

void CodeAttribute::write(ByteCodeOutput& out) {
    writeHeader(out);
    out.writeU2(max_stack);
    out.writeU2(max_locals);
    out.writeU4(uint32_t(code_length));
    out.writeBytes(_code, code_length);
    out.writeU2(uint32_t(_exceptionTable.size()));
    for (ExceptionTableEntry* e : _exceptionTable) {
        e->write(out);
    }
    writeAttributes(out);
}

int32_t CodeAttribute::getAttributeLength() const {
    int32_t len = 12 + code_length + 8 * int32_t(_exceptionTable.size());
    for (const AttributeInfo* a : attributes) {
        len += 6 + a->getAttributeLength();
    }
    return len;
}

CodeAttribute::~CodeAttribute() {
    freeCode();
    for (ExceptionTableEntry* e : _exceptionTable) {
        delete e;
    }
}

}  // namespace tessaform

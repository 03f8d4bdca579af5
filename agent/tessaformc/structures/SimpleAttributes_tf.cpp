#include "tessaformc/structures/SimpleAttributes_tf.h"

#include "tessaformc/structures/ClassFile_tf.h"

namespace tessaform {


ConstantValueAttribute* ConstantValueAttribute::create() {
    ConstantValueAttribute* a = mervolant::Pooled<ConstantValueAttribute>::obtain();
    a->resetAttribute();
    a->constantvalue_index = 0;
    return a;
}

SourceFileAttribute* SourceFileAttribute::create() {
    SourceFileAttribute* a = mervolant::Pooled<SourceFileAttribute>::obtain();
    a->resetAttribute();
    a->sourcefile_index = 0;
    return a;
}

DeprecatedAttribute* DeprecatedAttribute::create() {
    DeprecatedAttribute* a = mervolant::Pooled<DeprecatedAttribute>::obtain();
    a->resetAttribute();
    return a;
}

SyntheticAttribute* SyntheticAttribute::create() {
    SyntheticAttribute* a = mervolant::Pooled<SyntheticAttribute>::obtain();
    a->resetAttribute();
    return a;
}

ExceptionsAttribute* ExceptionsAttribute::create() {
    ExceptionsAttribute* a = mervolant::Pooled<ExceptionsAttribute>::obtain();
    a->_exceptionIndexTable.clear();
    a->resetAttribute();
    return a;
}

void ExceptionsAttribute::read(ByteCodeInput& in) {
    uint32_t n = in.readU2();
    if (!in.has(int64_t(n) * 2)) {
        owner->refuseMalformed("Exceptions attribute with %u entries runs past the end of the class", n);
        return;
    }
    _exceptionIndexTable.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        _exceptionIndexTable[i] = in.readU2();
    }
}

void ExceptionsAttribute::write(ByteCodeOutput& out) {
    writeHeader(out);
    out.writeU2(uint32_t(_exceptionIndexTable.size()));
    for (uint32_t index : _exceptionIndexTable) {
        out.writeU2(index);
    }
}

}  // namespace tessaform

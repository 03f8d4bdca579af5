#include "tessaformc/structures/AttributeInfo_tf.h"

#include <cstdlib>

#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"
#include "tessaformc/structures/InnerClassesAttribute_tf.h"
#include "tessaformc/structures/LineNumberTableAttribute_tf.h"
#include "tessaformc/structures/LocalVariableTableAttribute_tf.h"
#include "tessaformc/structures/SimpleAttributes_tf.h"

namespace tessaform {

namespace {

// Attribute lists nest only inside Code; deeper nesting is refused.
constexpr int32_t kMaxAttributeDepth = 4;

}  // namespace

void AttributeInfo::resetAttribute() {
    if (_used) {
        releaseAttributes();
    }
    std::free(_ownedBytes);
    _ownedBytes = nullptr;
    _bytes = nullptr;
    owner = nullptr;
    name_index = 0;
    length = 0;
    _used = true;
}

AttributeInfo* AttributeInfo::create() {
    AttributeInfo* a = mervolant::Pooled<AttributeInfo>::obtain();
    a->resetAttribute();
    return a;
}

AttributeInfo* AttributeInfo::createWithLength(int32_t len) {
    AttributeInfo* a = create();
    a->length = len;
    return a;
}

void AttributeInfo::read(ByteCodeInput& in) {
    if (length > 0) {
        _bytes = in.data + in.position;
        in.skip(length);
    }
}

void AttributeInfo::write(ByteCodeOutput& out) {
    writeHeader(out);
    if (std::strcmp(getClassName(), "AttributeInfo") == 0) {
        out.writeBytes(getBytes(), length);
    }
}

void AttributeInfo::release() {
    std::free(_ownedBytes);
    _ownedBytes = nullptr;
    mervolant::Pooled<AttributeInfo>::release(this);
}

void AttributeInfo::setOwnedBytes(uint8_t* block, int32_t len) {
    std::free(_ownedBytes);
    _ownedBytes = block;
    length = len;
}

AttributeInfo::~AttributeInfo() { std::free(_ownedBytes); }

namespace {

AttributeInfo* createTyped(const uint8_t* name, int32_t len) {
    switch (len) {
        case 4:
            if (std::memcmp(name, "Code", 4) == 0) return CodeAttribute::create();
            break;
        case 10:
            if (std::memcmp(name, "Exceptions", 10) == 0) return ExceptionsAttribute::create();
            if (std::memcmp(name, "SourceFile", 10) == 0) return SourceFileAttribute::create();
            if (std::memcmp(name, "Deprecated", 10) == 0) return DeprecatedAttribute::create();
            break;
        case 9:
            if (std::memcmp(name, "Synthetic", 9) == 0) return SyntheticAttribute::create();
            break;
        case 12:
            if (std::memcmp(name, "InnerClasses", 12) == 0) return InnerClassesAttribute::create();
            break;
        case 13:
            if (std::memcmp(name, "ConstantValue", 13) == 0) return ConstantValueAttribute::create();
            break;
        case 15:
            if (std::memcmp(name, "LineNumberTable", 15) == 0) return LineNumberTableAttribute::create();
            break;
        case 18:
            if (std::memcmp(name, "LocalVariableTable", 18) == 0) return LocalVariableTableAttribute::create();
            break;
        case 22:
            if (std::memcmp(name, "LocalVariableTypeTable", 22) == 0) return LocalVariableTypeTableAttribute::create();
            break;
        default:
            break;
    }
    return nullptr;
}

}  // namespace

AttributeInfo* readAttribute(ByteCodeInput& in, ClassFile* owner) {
    uint32_t nameIndex = in.readU2();
    uint32_t announced = in.readU4();
    ConstantUtf8Info* name = owner->getUtf8(nameIndex);
    if (name == nullptr) {
        return nullptr;
    }
    if (announced > uint32_t(INT32_MAX) || !in.has(int64_t(announced))) {
        owner->refuseMalformed("attribute %.*s of length %u runs past the end of the class", int(name->length),
                               reinterpret_cast<const char*>(name->_bytes), announced);
        return nullptr;
    }
    AttributeInfo* a = createTyped(name->_bytes, name->length);
    if (a == nullptr) {
        a = AttributeInfo::createWithLength(int32_t(announced));
        a->name_index = nameIndex;
        a->owner = owner;
        a->read(in);
        return a;
    }
    a->name_index = nameIndex;
    a->owner = owner;
    if (owner->_attributeDepth >= kMaxAttributeDepth) {
        owner->refuseMalformed("attributes nested deeper than %d", kMaxAttributeDepth);
        a->release();
        return nullptr;
    }
    // A typed body is read by its own layout and must take exactly the
    // announced length, or everything after it would shift.
    int32_t start = in.position;
    ++owner->_attributeDepth;
    a->read(in);
    --owner->_attributeDepth;
    if (owner->getStatus() == STATUS_OK && int64_t(in.position) - start != int64_t(announced)) {
        owner->refuseMalformed("attribute %.*s announces %u bytes but its body takes %lld", int(name->length),
                               reinterpret_cast<const char*>(name->_bytes), announced,
                               static_cast<long long>(int64_t(in.position) - start));
    }
    if (owner->getStatus() != STATUS_OK) {
        a->release();
        return nullptr;
    }
    return a;
}

void skipAttributes(ByteCodeInput& in) {
    uint32_t count = in.readU2();
    for (uint32_t i = 0; i < count && in.fits(); ++i) {
        in.skip(2);
        uint32_t len = in.readU4();
        in.skip(int64_t(len));
    }
}

}  // namespace tessaform

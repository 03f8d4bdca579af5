#include "tessaformc/structures/CPInfo_tf.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/FatalAssert.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/PrintMessage_tf.h"

namespace tessaform {

namespace {

// Shared by the value texts of the numeric constants: each call overwrites it.
char gNumericText[64];
char gUtf8Text[16384];

template <class T>
T* obtainConstant() {
    T* c = mervolant::Pooled<T>::obtain();
    c->_used = true;
    return c;
}

}  // namespace

// ---- Utf8

ConstantUtf8Info* ConstantUtf8Info::create() {
    ConstantUtf8Info* c = obtainConstant<ConstantUtf8Info>();
    c->setBytes(nullptr, 0, false);
    return c;
}

ConstantUtf8Info* ConstantUtf8Info::createCopy(ClassFile* classFile, const char* text, int32_t len, bool dotted) {
    MV_ASSERT(len >= 0);
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size_t(len) + 1));
    MV_ASSERT_NOT_NULL(copy);
    for (int32_t i = 0; i < len; ++i) {
        char ch = text[i];
        copy[i] = uint8_t(dotted && ch == '/' ? '.' : ch);
    }
    copy[len] = 0;
    ConstantUtf8Info* c = create();
    c->owner = classFile;
    c->setBytes(copy, len, true);
    return c;
}

void ConstantUtf8Info::write(ByteCodeOutput& out) {
    out.writeByte(CONSTANT_Utf8);
    out.writeU2(uint32_t(length));
    out.writeBytes(_bytes, length);
}

void ConstantUtf8Info::release() {
    if (_owned) {
        std::free(const_cast<uint8_t*>(_bytes));
        setBytes(nullptr, 0, false);
    }
    mervolant::Pooled<ConstantUtf8Info>::release(this);
}

const char* ConstantUtf8Info::getVerbose() {
    int32_t n = length < int32_t(sizeof gUtf8Text) - 1 ? length : int32_t(sizeof gUtf8Text) - 1;
    if (n > 0) {
        std::memcpy(gUtf8Text, _bytes, size_t(n));
    }
    gUtf8Text[n > 0 ? n : 0] = 0;
    return gUtf8Text;
}

bool ConstantUtf8Info::equalsConstant(const CPInfo* other) const {
    if (other == nullptr || other->tag() != CONSTANT_Utf8) {
        return false;
    }
    const ConstantUtf8Info* o = static_cast<const ConstantUtf8Info*>(other);
    if (_bytes == nullptr || o->_bytes == nullptr || length != o->length) {
        return false;
    }
    return std::memcmp(_bytes, o->_bytes, size_t(length)) == 0;
}

void ConstantUtf8Info::debugPrint(const char* prefix) {
    printDebugMessage("%s %s with length %d (%s)", prefix, getTagVerbose(), length, getVerbose());
}

ConstantUtf8Info::~ConstantUtf8Info() {
    if (_owned) {
        std::free(const_cast<uint8_t*>(_bytes));
    }
}

// ---- numeric constants

void ConstantNumeric::write(ByteCodeOutput& out) {
    out.writeByte(uint32_t(tag()));
    out.writeU4(bytes);
}

const char* ConstantNumeric::getVerbose() {
    std::snprintf(gNumericText, sizeof gNumericText, "bytes %x", bytes);
    return gNumericText;
}

bool ConstantNumeric::equalsConstant(const CPInfo* other) const {
    return other != nullptr && other->tag() == tag() &&
           static_cast<const ConstantNumeric*>(other)->bytes == bytes;
}

void ConstantNumeric::debugPrint(const char* prefix) {
    printDebugMessage("%s %s with bytes %d", prefix, getTagVerbose(), int32_t(bytes));
}

void ConstantLargeNumeric::write(ByteCodeOutput& out) {
    out.writeByte(uint32_t(tag()));
    out.writeU4(high_bytes);
    out.writeU4(low_bytes);
}

const char* ConstantLargeNumeric::getVerbose() {
    std::snprintf(gNumericText, sizeof gNumericText, "high %x low %x", high_bytes, low_bytes);
    return gNumericText;
}

bool ConstantLargeNumeric::equalsConstant(const CPInfo* other) const {
    if (other == nullptr || other->tag() != tag()) {
        return false;
    }
    const ConstantLargeNumeric* o = static_cast<const ConstantLargeNumeric*>(other);
    return o->high_bytes == high_bytes && o->low_bytes == low_bytes;
}

void ConstantLargeNumeric::debugPrint(const char* prefix) {
    printDebugMessage("%s %s with high_bytes %d and lowBytes %d", prefix, getTagVerbose(), int32_t(high_bytes),
                      int32_t(low_bytes));
}

ConstantIntegerInfo* ConstantIntegerInfo::create() { return obtainConstant<ConstantIntegerInfo>(); }
void ConstantIntegerInfo::release() { mervolant::Pooled<ConstantIntegerInfo>::release(this); }
ConstantFloatInfo* ConstantFloatInfo::create() { return obtainConstant<ConstantFloatInfo>(); }
void ConstantFloatInfo::release() { mervolant::Pooled<ConstantFloatInfo>::release(this); }
ConstantLongInfo* ConstantLongInfo::create() { return obtainConstant<ConstantLongInfo>(); }
void ConstantLongInfo::release() { mervolant::Pooled<ConstantLongInfo>::release(this); }
ConstantDoubleInfo* ConstantDoubleInfo::create() { return obtainConstant<ConstantDoubleInfo>(); }
void ConstantDoubleInfo::release() { mervolant::Pooled<ConstantDoubleInfo>::release(this); }

// ---- Class

ConstantClassInfo* ConstantClassInfo::create() { return obtainConstant<ConstantClassInfo>(); }
void ConstantClassInfo::release() { mervolant::Pooled<ConstantClassInfo>::release(this); }

void ConstantClassInfo::write(ByteCodeOutput& out) {
    out.writeByte(CONSTANT_Class);
    out.writeU2(name_index);
}

ConstantUtf8Info* ConstantClassInfo::getNameUtf8() const { return owner->getUtf8(name_index); }

const uint8_t* ConstantClassInfo::getName() const {
    ConstantUtf8Info* u = getNameUtf8();
    return u != nullptr ? u->_bytes : nullptr;
}

int32_t ConstantClassInfo::getNameLength() const {
    ConstantUtf8Info* u = getNameUtf8();
    return u != nullptr ? u->length : 0;
}

const char* ConstantClassInfo::getVerbose() {
    ConstantUtf8Info* u = getNameUtf8();
    return u != nullptr ? u->getVerbose() : "";
}

bool ConstantClassInfo::equalsConstant(const CPInfo* other) const {
    return other != nullptr && other->tag() == CONSTANT_Class &&
           static_cast<const ConstantClassInfo*>(other)->name_index == name_index;
}

// ---- String

ConstantStringInfo* ConstantStringInfo::create() { return obtainConstant<ConstantStringInfo>(); }
void ConstantStringInfo::release() { mervolant::Pooled<ConstantStringInfo>::release(this); }

void ConstantStringInfo::write(ByteCodeOutput& out) {
    out.writeByte(CONSTANT_String);
    out.writeU2(string_index);
}

const char* ConstantStringInfo::getVerbose() {
    // Only a Utf8 is followed, so a pool whose strings refer to each other cannot recurse.
    CPInfo* c = owner->getConstant(string_index);
    return c != nullptr && c->tag() == CONSTANT_Utf8 ? c->getVerbose() : "";
}

bool ConstantStringInfo::equalsConstant(const CPInfo* other) const {
    return other != nullptr && other->tag() == CONSTANT_String &&
           static_cast<const ConstantStringInfo*>(other)->string_index == string_index;
}

// ---- references

void ConstantReference::write(ByteCodeOutput& out) {
    out.writeByte(uint32_t(tag()));
    out.writeU2(class_index);
    out.writeU2(name_and_type_index);
}

const char* ConstantReference::getVerbose() {
    CPInfo* c = owner->getConstant(class_index);
    return c != nullptr && c->tag() == CONSTANT_Class ? c->getVerbose() : "";
}

bool ConstantReference::equalsConstant(const CPInfo* other) const {
    if (other == nullptr || other->tag() != tag()) {
        return false;
    }
    const ConstantReference* o = static_cast<const ConstantReference*>(other);
    return o->class_index == class_index && o->name_and_type_index == name_and_type_index;
}

void ConstantReference::debugPrint(const char* prefix) {
    printDebugMessage("%s %s with class_index %d and name_and_type_index %d", prefix, getTagVerbose(),
                      int32_t(class_index), int32_t(name_and_type_index));
}

ConstantFieldrefInfo* ConstantFieldrefInfo::create() { return obtainConstant<ConstantFieldrefInfo>(); }
void ConstantFieldrefInfo::release() { mervolant::Pooled<ConstantFieldrefInfo>::release(this); }
ConstantMethodrefInfo* ConstantMethodrefInfo::create() { return obtainConstant<ConstantMethodrefInfo>(); }
void ConstantMethodrefInfo::release() { mervolant::Pooled<ConstantMethodrefInfo>::release(this); }
ConstantInterfaceMethodrefInfo* ConstantInterfaceMethodrefInfo::create() {
    return obtainConstant<ConstantInterfaceMethodrefInfo>();
}
void ConstantInterfaceMethodrefInfo::release() { mervolant::Pooled<ConstantInterfaceMethodrefInfo>::release(this); }

// ---- NameAndType

ConstantNameAndTypeInfo* ConstantNameAndTypeInfo::create() { return obtainConstant<ConstantNameAndTypeInfo>(); }
void ConstantNameAndTypeInfo::release() { mervolant::Pooled<ConstantNameAndTypeInfo>::release(this); }

void ConstantNameAndTypeInfo::write(ByteCodeOutput& out) {
    out.writeByte(CONSTANT_NameAndType);
    out.writeU2(name_index);
    out.writeU2(descriptor_index);
}

const char* ConstantNameAndTypeInfo::getVerbose() {
    ConstantUtf8Info* u = owner->getUtf8(name_index);
    return u != nullptr ? u->getVerbose() : "";
}

bool ConstantNameAndTypeInfo::equalsConstant(const CPInfo* other) const {
    if (other == nullptr || other->tag() != CONSTANT_NameAndType) {
        return false;
    }
    const ConstantNameAndTypeInfo* o = static_cast<const ConstantNameAndTypeInfo*>(other);
    return o->name_index == name_index && o->descriptor_index == descriptor_index;
}

// ---- MethodHandle, MethodType, Dynamic and InvokeDynamic

ConstantMethodHandleInfo* ConstantMethodHandleInfo::create() { return obtainConstant<ConstantMethodHandleInfo>(); }
void ConstantMethodHandleInfo::release() { mervolant::Pooled<ConstantMethodHandleInfo>::release(this); }

void ConstantMethodHandleInfo::write(ByteCodeOutput& out) {
    out.writeByte(CONSTANT_MethodHandle);
    out.writeByte(reference_kind);
    out.writeU2(reference_index);
}

bool ConstantMethodHandleInfo::equalsConstant(const CPInfo* other) const {
    if (other == nullptr || other->tag() != CONSTANT_MethodHandle) {
        return false;
    }
    const ConstantMethodHandleInfo* o = static_cast<const ConstantMethodHandleInfo*>(other);
    return o->reference_index == reference_index && o->reference_kind == reference_kind;
}

ConstantMethodTypeInfo* ConstantMethodTypeInfo::create() { return obtainConstant<ConstantMethodTypeInfo>(); }
void ConstantMethodTypeInfo::release() { mervolant::Pooled<ConstantMethodTypeInfo>::release(this); }

void ConstantMethodTypeInfo::write(ByteCodeOutput& out) {
    out.writeByte(CONSTANT_MethodType);
    out.writeU2(descriptor_index);
}

bool ConstantMethodTypeInfo::equalsConstant(const CPInfo* other) const {
    return other != nullptr && other->tag() == CONSTANT_MethodType &&
           static_cast<const ConstantMethodTypeInfo*>(other)->descriptor_index == descriptor_index;
}

void ConstantBootstrappedInfo::write(ByteCodeOutput& out) {
    out.writeByte(uint32_t(tag()));
    out.writeU2(bootstrap_method_attr_index);
    out.writeU2(name_and_type_index);
}

bool ConstantBootstrappedInfo::equalsConstant(const CPInfo* other) const {
    if (other == nullptr || other->tag() != tag()) {
        return false;
    }
    const ConstantBootstrappedInfo* o = static_cast<const ConstantBootstrappedInfo*>(other);
    return o->bootstrap_method_attr_index == bootstrap_method_attr_index &&
           o->name_and_type_index == name_and_type_index;
}

ConstantInvokeDynamicInfo* ConstantInvokeDynamicInfo::create() { return obtainConstant<ConstantInvokeDynamicInfo>(); }
void ConstantInvokeDynamicInfo::release() { mervolant::Pooled<ConstantInvokeDynamicInfo>::release(this); }

ConstantDynamicInfo* ConstantDynamicInfo::create() { return obtainConstant<ConstantDynamicInfo>(); }
void ConstantDynamicInfo::release() { mervolant::Pooled<ConstantDynamicInfo>::release(this); }

// ---- the factory

namespace {

// Creates and reads one entry of a known kind (the call of read is direct).
template <class T>
CPInfo* readAs(ByteCodeInput& in, ClassFile* classFile) {
    T* c = T::create();
    c->owner = classFile;
    c->T::read(in);
    return c;
}

// A Utf8 entry's read sets every field that create would clear.
template <>
CPInfo* readAs<ConstantUtf8Info>(ByteCodeInput& in, ClassFile* classFile) {
    ConstantUtf8Info* c = obtainConstant<ConstantUtf8Info>();
    c->owner = classFile;
    c->ConstantUtf8Info::read(in);
    return c;
}

}  // namespace

namespace {

// The free list of each constant kind, by tag; a kind without one here is
// released through its own release.
struct ConstantFreeLists {
    static constexpr uint32_t kTags = 19;
    mervolant::PoolMember** byTag[kTags] = {};

    constexpr ConstantFreeLists() {
        byTag[CONSTANT_Utf8] = mervolant::Pooled<ConstantUtf8Info>::headCell();
        byTag[CONSTANT_Integer] = mervolant::Pooled<ConstantIntegerInfo>::headCell();
        byTag[CONSTANT_Float] = mervolant::Pooled<ConstantFloatInfo>::headCell();
        byTag[CONSTANT_Long] = mervolant::Pooled<ConstantLongInfo>::headCell();
        byTag[CONSTANT_Double] = mervolant::Pooled<ConstantDoubleInfo>::headCell();
        byTag[CONSTANT_Class] = mervolant::Pooled<ConstantClassInfo>::headCell();
        byTag[CONSTANT_String] = mervolant::Pooled<ConstantStringInfo>::headCell();
        byTag[CONSTANT_Fieldref] = mervolant::Pooled<ConstantFieldrefInfo>::headCell();
        byTag[CONSTANT_Methodref] = mervolant::Pooled<ConstantMethodrefInfo>::headCell();
        byTag[CONSTANT_InterfaceMethodref] = mervolant::Pooled<ConstantInterfaceMethodrefInfo>::headCell();
        byTag[CONSTANT_NameAndType] = mervolant::Pooled<ConstantNameAndTypeInfo>::headCell();
        byTag[CONSTANT_MethodHandle] = mervolant::Pooled<ConstantMethodHandleInfo>::headCell();
        byTag[CONSTANT_MethodType] = mervolant::Pooled<ConstantMethodTypeInfo>::headCell();
        byTag[CONSTANT_Dynamic] = mervolant::Pooled<ConstantDynamicInfo>::headCell();
        byTag[CONSTANT_InvokeDynamic] = mervolant::Pooled<ConstantInvokeDynamicInfo>::headCell();
    }
};

constexpr ConstantFreeLists kConstantFreeLists;
const bool kNotOwned = false;

// Where a Utf8 entry keeps its owned flag, relative to the entry as a CPInfo.
const std::ptrdiff_t kOwnedFlagOffset = [] {
    ConstantUtf8Info probe;
    return reinterpret_cast<const char*>(&probe._owned) - reinterpret_cast<const char*>(static_cast<CPInfo*>(&probe));
}();

// The owned flag of a Utf8 entry, or a false flag for every other kind;
// chosen by masking, as the kinds of a pool follow no pattern a branch
// could predict.
const bool* ownedFlag(const CPInfo* c) {
    uintptr_t utf8 = reinterpret_cast<uintptr_t>(reinterpret_cast<const char*>(c) + kOwnedFlagOffset);
    uintptr_t other = reinterpret_cast<uintptr_t>(&kNotOwned);
    uintptr_t mask = uintptr_t(0) - uintptr_t(c->tag() == CONSTANT_Utf8);
    return reinterpret_cast<const bool*>((utf8 & mask) | (other & ~mask));
}

}  // namespace

void releaseConstants(std::vector<CPInfo*>& pool) {
    // Every entry but an owned Utf8 (whose bytes are freed) goes straight onto
    // its kind's free list, found by tag: no call and no branch on the kind.
    // Back to front: the free lists then hand the entries out again in pool
    // order, so the next class's entries lie in memory in the order they are read.
    for (size_t i = pool.size(); i-- > 0;) {
        CPInfo* c = pool[i];
        if (i >= 8) {
            __builtin_prefetch(pool[i - 8]);
        }
        if (c == nullptr) {
            continue;
        }
        uint32_t tag = uint32_t(c->tag());
        const bool* owned = ownedFlag(c);
        mervolant::PoolMember** head = tag < ConstantFreeLists::kTags ? kConstantFreeLists.byTag[tag] : nullptr;
        if (*owned || head == nullptr) {
            c->release();
            continue;
        }
        mervolant::PoolMember* m = c;
        m->nextFree = *head;
        *head = m;
    }
    pool.clear();
}

CPInfo* readConstant(ByteCodeInput& in, ClassFile* classFile) {
    int32_t tag = int32_t(int8_t(uint8_t(in.readU1())));
    switch (tag) {
        case CONSTANT_Utf8: return readAs<ConstantUtf8Info>(in, classFile);
        case CONSTANT_Integer: return readAs<ConstantIntegerInfo>(in, classFile);
        case CONSTANT_Float: return readAs<ConstantFloatInfo>(in, classFile);
        case CONSTANT_Long: return readAs<ConstantLongInfo>(in, classFile);
        case CONSTANT_Double: return readAs<ConstantDoubleInfo>(in, classFile);
        case CONSTANT_Class: return readAs<ConstantClassInfo>(in, classFile);
        case CONSTANT_String: return readAs<ConstantStringInfo>(in, classFile);
        case CONSTANT_Fieldref: return readAs<ConstantFieldrefInfo>(in, classFile);
        case CONSTANT_Methodref: return readAs<ConstantMethodrefInfo>(in, classFile);
        case CONSTANT_InterfaceMethodref: return readAs<ConstantInterfaceMethodrefInfo>(in, classFile);
        case CONSTANT_NameAndType: return readAs<ConstantNameAndTypeInfo>(in, classFile);
        case CONSTANT_MethodHandle: return readAs<ConstantMethodHandleInfo>(in, classFile);
        case CONSTANT_MethodType: return readAs<ConstantMethodTypeInfo>(in, classFile);
        case CONSTANT_Dynamic: return readAs<ConstantDynamicInfo>(in, classFile);
        case CONSTANT_InvokeDynamic: return readAs<ConstantInvokeDynamicInfo>(in, classFile);
        default:
            printErrorMessage("invalid constant pool entry with unknown tag %d", tag);
            return nullptr;
    }
}

}  // namespace tessaform

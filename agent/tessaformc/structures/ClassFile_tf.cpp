#include "tessaformc/structures/ClassFile_tf.h"

#include <cstdarg>
#include <cstdio>

#include "runtime/FatalAssert.h"
#include "tessaformc/structures/PrintMessage_tf.h"

namespace tessaform {

namespace {
constexpr uint32_t kMagic = 0xCAFEBABEu;
constexpr uint32_t kUnknownIndex = 0xFFFFFFFFu;
}  // namespace

ClassFile* ClassFile::create() {
    ClassFile* c = mervolant::Pooled<ClassFile>::obtain();
    c->reset();
    return c;
}

void ClassFile::releaseContent() {
    releaseConstants(constant_pool);
    // Back to front, so that the free lists hand the members out again in class order.
    for (size_t i = fields.size(); i-- > 0;) {
        if (fields[i] != nullptr) {
            FieldInfo::release(fields[i]);
        }
    }
    fields.clear();
    for (size_t i = methods.size(); i-- > 0;) {
        if (MethodInfo* m = methods[i]) {
            m->_annotationNames.clear();
            MethodInfo::release(m);
        }
    }
    methods.clear();
    _classAnnotationNames.clear();
}

void ClassFile::reset() {
    bool wasUsed = _used;
    if (wasUsed) {
        releaseContent();
    }
    owner = this;
    _lookupTable.clear();
    _lookupTableFilled = false;
    interfaces.clear();
    _status = STATUS_OK;
    _stackMapTableNameIndex = kUnknownIndex;
    _throwableClassIndex = kUnknownIndex;
    _attributeDepth = 0;
    _lengthAsRead = 0;
    _poolBytes = nullptr;
    _poolLength = 0;
    _poolCountAsRead = 0;
    minor_version = major_version = _majorVersionAsRead = 0;
    access_flags = this_class = super_class = 0;
    if (wasUsed) {
        releaseAttributes();
    }
    _used = true;
}

ClassFile::~ClassFile() {
    releaseContent();
    releaseAttributes();
}

void ClassFile::refuseMalformed(const char* format, ...) {
    if (_status != STATUS_OK) {
        return;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    printErrorMessage("malformed class file: %s", text);
    setStatus(STATUS_MALFORMED);
}

// ---- reading

void ClassFile::read(ByteCodeInput& in) {
    readHeader(in);
    if (_status == STATUS_OK) {
        readBody(in);
    }
}

void ClassFile::readHeader(ByteCodeInput& in) {
    _lengthAsRead = in.length;
    _poolBytes = nullptr;
    uint32_t magic = in.readU4();
    if (magic != kMagic) {
        printErrorMessage("Invalid magic number %x instead of %x", magic, kMagic);
        setStatus(STATUS_BAD_MAGIC);
        return;
    }
    minor_version = in.readU2();
    major_version = in.readU2();
    _majorVersionAsRead = major_version;

    _lookupTable.clear();
    _lookupTableFilled = false;
    uint32_t count = in.readU2();
    constant_pool.assign(count, nullptr);
    const int32_t poolStart = in.position;
    for (uint32_t i = 1; i < count; ++i) {
        CPInfo* c = readConstant(in, this);
        if (c == nullptr) {
            setStatus(STATUS_UNKNOWN_CONSTANT);
            return;
        }
        constant_pool[i] = c;
        if (!in.fits()) {
            refuseMalformed("constant %u runs past the end of the class", i);
            return;
        }
        if (c->isLargeNumeric()) {
            if (i + 1 >= count) {
                refuseMalformed("constant %u takes two slots but the pool ends after one", i);
                return;
            }
            ++i;
        }
    }
    _poolBytes = in.data + poolStart;
    _poolLength = in.position - poolStart;
    _poolCountAsRead = count;

    access_flags = in.readU2();
    this_class = in.readU2();
    if (this_class < 1 || this_class >= count) {
        setStatus(STATUS_BAD_THIS_CLASS);
        return;
    }
    super_class = in.readU2();
    if (super_class >= count) {
        setStatus(STATUS_BAD_SUPER_CLASS);
        return;
    }
    uint32_t n = in.readU2();
    if (!in.has(int64_t(n) * 2)) {
        refuseMalformed("%u interfaces run past the end of the class", n);
        return;
    }
    interfaces.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        interfaces[i] = in.readU2();
    }
}

void ClassFile::readQuick(ByteCodeInput& in) {
    if (_status != STATUS_OK) {
        return;
    }
    // Fields: skipped.
    uint32_t fieldCount = in.readU2();
    for (uint32_t i = 0; i < fieldCount && in.fits(); ++i) {
        in.skip(6);
        skipAttributes(in);
    }
    if (!in.has(2)) {
        refuseMalformed("fields run past the end of the class");
        return;
    }
    readMembersQuick(in);
    if (_status != STATUS_OK) {
        return;
    }
    readClassAttributesQuick(in);
}

void ClassFile::readMembersQuick(ByteCodeInput& in) {
    uint32_t count = in.readU2();
    // Every method takes at least eight bytes.
    if (!in.has(int64_t(count) * 8)) {
        refuseMalformed("%u methods run past the end of the class", count);
        return;
    }
    methods.assign(count, nullptr);
    for (uint32_t i = 0; i < count; ++i) {
        MethodInfo* m = MethodInfo::create();
        m->owner = this;
        methods[i] = m;
        m->readQuick(in, true);
        if (_status != STATUS_OK) {
            return;
        }
    }
}

void ClassFile::readClassAttributesQuick(ByteCodeInput& in) {
    uint32_t count = in.readU2();
    if (!in.has(int64_t(count) * 6)) {
        refuseMalformed("%u attributes run past the end of the class", count);
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t nameIndex = in.readU2();
        uint32_t len = in.readU4();
        ConstantUtf8Info* name = getUtf8(nameIndex);
        if (name == nullptr) {
            return;
        }
        if (len > uint32_t(INT32_MAX) || !in.has(int64_t(len))) {
            refuseMalformed("attribute %.*s of length %u runs past the end of the class", int(name->length),
                            reinterpret_cast<const char*>(name->_bytes), len);
            return;
        }
        int32_t start = in.position;
        if (name->equalsText("RuntimeVisibleAnnotations", 25)) {
            if (!readAnnotationTypeNames(in, this, _classAnnotationNames)) {
                return;
            }
            if (int64_t(in.position) != int64_t(start) + len) {
                refuseMalformed("RuntimeVisibleAnnotations of length %u takes %lld bytes", len,
                                static_cast<long long>(in.position - start));
                return;
            }
        } else {
            in.position = start + int32_t(len);
        }
    }
}

void ClassFile::fillLookupTable() {
    _lookupTable.clear();
    _lookupTable.fill(constant_pool.data(), uint32_t(constant_pool.size()));
    _lookupTableFilled = true;
}

void ClassFile::readBody(ByteCodeInput& in) {
    // The lookup table is filled by the first addition (addConstant): a class
    // that only is read and written never needs it.
    uint32_t fieldCount = in.readU2();
    if (!in.has(int64_t(fieldCount) * 8)) {
        refuseMalformed("%u fields run past the end of the class", fieldCount);
        return;
    }
    fields.assign(fieldCount, nullptr);
    for (uint32_t i = 0; i < fieldCount; ++i) {
        FieldInfo* f = FieldInfo::create();
        f->owner = this;
        fields[i] = f;
        f->read(in, false);
        if (_status != STATUS_OK) {
            return;
        }
    }

    if (methods.empty()) {
        uint32_t count = in.readU2();
        if (!in.has(int64_t(count) * 8)) {
            refuseMalformed("%u methods run past the end of the class", count);
            return;
        }
        methods.assign(count, nullptr);
    } else {
        // The objects of the quick read are read again, in place.
        uint32_t count = in.readU2();
        if (count != methods.size()) {
            refuseMalformed("method count %u differs from the quick read's %u", count, unsigned(methods.size()));
            return;
        }
    }
    for (size_t i = 0; i < methods.size(); ++i) {
        MethodInfo* m = methods[i];
        if (m == nullptr) {
            m = MethodInfo::create();
            m->owner = this;
            methods[i] = m;
        }
        m->read(in, false);
        if (_status != STATUS_OK) {
            return;
        }
    }

    readAttributes(in);
    if (_status == STATUS_OK && in.position != in.length) {
        // Bytes after the class would be lost on writing.
        refuseMalformed("%d bytes follow the end of the class", in.length - in.position);
    }
}

// ---- writing

uint32_t ClassFile::highestUsedIndex() const {
    int64_t k = int64_t(constant_pool.size()) - 1;
    while (k >= 0 && constant_pool[size_t(k)] == nullptr) {
        --k;
    }
    if (k > 0 && constant_pool[size_t(k)]->isLargeNumeric()) {
        ++k;
    }
    return uint32_t(k + 1);  // the count: highest index + 1 (0 for an empty pool)
}

void ClassFile::writeHeader(ByteCodeOutput& out) {
    out.writeU4(kMagic);
    out.writeU2(minor_version);
    out.writeU2(major_version);

    uint32_t count = highestUsedIndex();
    if (count > 65535) {
        setStatus(STATUS_POOL_OVERFLOW);
    }
    out.writeU2(count);
    if (_poolBytes != nullptr && count == _poolCountAsRead && constant_pool.size() == _poolCountAsRead) {
        // Nothing was added: the entries are the ones read, byte for byte.
        out.writeBytes(_poolBytes, _poolLength);
    } else {
        for (uint32_t i = 1; i + 1 <= count && i < constant_pool.size(); ++i) {
            CPInfo* c = constant_pool[i];
            if (c == nullptr) {
                printErrorMessage("constant pool entry %d is null", int32_t(i));
                MV_ASSERT_NOT_NULL(c);
            }
            c->write(out);
            if (c->isLargeNumeric()) {
                ++i;
            }
        }
    }
    out.writeU2(access_flags);
    out.writeU2(this_class);
    out.writeU2(super_class);
    out.writeU2(uint32_t(interfaces.size()));
    for (uint32_t index : interfaces) {
        out.writeU2(index);
    }
}

void ClassFile::write(ByteCodeOutput& out) {
    // A refused class is never written: it may hold members it could not read.
    if (_status != STATUS_OK) {
        return;
    }
    writeHeader(out);
    out.writeU2(uint32_t(fields.size()));
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == nullptr) {
            printErrorMessage("field %d is null", int(i));
            MV_ASSERT_NOT_NULL(fields[i]);
        }
        fields[i]->write(out);
    }
    out.writeU2(uint32_t(methods.size()));
    for (size_t i = 0; i < methods.size(); ++i) {
        if (methods[i] == nullptr) {
            printErrorMessage("method %d is null", int(i));
            MV_ASSERT_NOT_NULL(methods[i]);
        }
        methods[i]->write(out);
    }
    writeAttributes(out);
}

// ---- lookups

CPInfo* ClassFile::getConstant(uint32_t index) {
    if (index < 1 || index >= constant_pool.size()) {
        printErrorMessage("invalid constant pool index %d", int32_t(index));
        setStatus(STATUS_BAD_INDEX);
        return nullptr;
    }
    return constant_pool[index];
}

ConstantUtf8Info* ClassFile::getUtf8(uint32_t index) {
    CPInfo* c = getConstant(index);
    if (c == nullptr || c->tag() != CONSTANT_Utf8) {
        if (_status == STATUS_OK) {
            refuseMalformed("constant %u is not a Utf8 entry", index);
        }
        return nullptr;
    }
    return static_cast<ConstantUtf8Info*>(c);
}

ConstantUtf8Info* ClassFile::getClassNameUtf8(uint32_t index) {
    if (index < 1) {
        return nullptr;
    }
    CPInfo* c = getConstant(index);
    if (c == nullptr) {
        return nullptr;
    }
    if (c->tag() == CONSTANT_Utf8) {
        return static_cast<ConstantUtf8Info*>(c);
    }
    if (c->tag() == CONSTANT_Class) {
        CPInfo* name = getConstant(static_cast<ConstantClassInfo*>(c)->name_index);
        return name != nullptr && name->tag() == CONSTANT_Utf8 ? static_cast<ConstantUtf8Info*>(name) : nullptr;
    }
    return nullptr;
}

uint32_t ClassFile::getStackMapTableNameIndex() {
    if (_stackMapTableNameIndex != kUnknownIndex) {
        return _stackMapTableNameIndex;
    }
    for (size_t i = 0; i < constant_pool.size(); ++i) {
        CPInfo* c = constant_pool[i];
        if (c != nullptr && c->tag() == CONSTANT_Utf8 &&
            static_cast<ConstantUtf8Info*>(c)->equalsText("StackMapTable", 13)) {
            _stackMapTableNameIndex = uint32_t(i);
            return _stackMapTableNameIndex;
        }
    }
    _stackMapTableNameIndex = addUtf8("StackMapTable");
    return _stackMapTableNameIndex;
}

uint32_t ClassFile::getThrowableClassIndex() {
    if (_throwableClassIndex != kUnknownIndex) {
        return _throwableClassIndex;
    }
    for (size_t i = 0; i < constant_pool.size(); ++i) {
        CPInfo* c = constant_pool[i];
        if (c != nullptr && c->tag() == CONSTANT_Class) {
            ConstantUtf8Info* name = static_cast<ConstantClassInfo*>(c)->getNameUtf8();
            if (name != nullptr && name->equalsText("java/lang/Throwable", 19)) {
                _throwableClassIndex = uint32_t(i);
                return _throwableClassIndex;
            }
        }
    }
    _throwableClassIndex = addClass("java/lang/Throwable");
    return _throwableClassIndex;
}

// ---- constant-pool additions

uint32_t ClassFile::addConstant(CPInfo* entry) {
    if (!_lookupTableFilled) {
        // Additions to a class whose body was not read still find its constants.
        fillLookupTable();
    }
    int64_t existing = _lookupTable.find(entry);
    if (existing > 0) {
        entry->release();
        return uint32_t(existing);
    }
    uint32_t index = highestUsedIndex();
    if (index == 0) {
        index = 1;
    }
    if (index >= constant_pool.size()) {
        constant_pool.resize(size_t(index) + 1, nullptr);
    }
    constant_pool[index] = entry;
    _lookupTable.put(entry, index);
    return index;
}

uint32_t ClassFile::addUtf8(const char* text, bool dotted) {
    return addConstant(ConstantUtf8Info::createCopy(this, text, int32_t(std::strlen(text)), dotted));
}

uint32_t ClassFile::addClass(const char* internalName) {
    uint32_t nameIndex = addUtf8(internalName);
    ConstantClassInfo* c = ConstantClassInfo::create();
    c->owner = this;
    c->name_index = nameIndex;
    return addConstant(c);
}

uint32_t ClassFile::findOrAddClass(const char* internalName) {
    int32_t len = int32_t(std::strlen(internalName));
    for (size_t i = 0; i < constant_pool.size(); ++i) {
        CPInfo* c = constant_pool[i];
        if (c != nullptr && c->tag() == CONSTANT_Class) {
            ConstantUtf8Info* name = static_cast<ConstantClassInfo*>(c)->getNameUtf8();
            if (name != nullptr && name->equalsText(internalName, len)) {
                return uint32_t(i);
            }
        }
    }
    return addClass(internalName);
}

uint32_t ClassFile::addNameAndType(const char* name, const char* descriptor) {
    uint32_t nameIndex = addUtf8(name);
    uint32_t descriptorIndex = addUtf8(descriptor);
    ConstantNameAndTypeInfo* nt = ConstantNameAndTypeInfo::create();
    nt->owner = this;
    nt->name_index = nameIndex;
    nt->descriptor_index = descriptorIndex;
    return addConstant(nt);
}

uint32_t ClassFile::addCallAgentFieldref() {
    uint32_t classIndex = addClass("java/lang/String");
    uint32_t ntIndex = addNameAndType("mervolantCallAgent", "Z");
    ConstantFieldrefInfo* f = ConstantFieldrefInfo::create();
    f->owner = this;
    f->class_index = classIndex;
    f->name_and_type_index = ntIndex;
    return addConstant(f);
}

FieldInfo* ClassFile::createCallAgentField(ClassFile* classFile) {
    FieldInfo* f = FieldInfo::create();
    f->owner = classFile;
    f->name_index = classFile->addUtf8("mervolantCallAgent");
    f->descriptor_index = classFile->addUtf8("Z");
    f->access_flags = 0x88;
    return f;
}

}  // namespace tessaform

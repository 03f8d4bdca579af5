#include "tessaformc/structures/ClassMember_tf.h"

#include <cstdio>

#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/PrintMessage_tf.h"

namespace tessaform {

namespace {

// Nested annotations and arrays deeper than this are not skipped: legal class
// files stay far below it, and it bounds the recursion on hostile bytes.
constexpr int32_t kMaxElementNesting = 256;

char gFieldFlagsText[16];

int32_t readAnnotationAt(ByteCodeInput& in, int32_t depth);

bool skipElementValueAt(ByteCodeInput& in, int32_t depth) {
    if (depth > kMaxElementNesting) {
        printErrorMessage("annotation element values nested deeper than %d", kMaxElementNesting);
        return false;
    }
    int32_t tag = int32_t(int8_t(uint8_t(in.readU1())));
    switch (tag) {
        case 'B': case 'C': case 'D': case 'F': case 'I': case 'J': case 'S': case 'Z': case 's':
        case 'c':
            in.skip(2);
            return true;
        case 'e':
            in.skip(4);
            return true;
        case '@':
            return readAnnotationAt(in, depth + 1) != -1;
        case '[': {
            uint32_t n = in.readU2();
            for (uint32_t i = 0; i < n; ++i) {
                if (!skipElementValueAt(in, depth + 1)) {
                    return false;
                }
            }
            return true;
        }
        default:
            printErrorMessage("unknown annotation element value tag %d", tag);
            return false;
    }
}

int32_t readAnnotationAt(ByteCodeInput& in, int32_t depth) {
    int32_t typeIndex = int32_t(in.readU2());
    uint32_t pairs = in.readU2();
    for (uint32_t i = 0; i < pairs; ++i) {
        in.skipByte();
        in.skipByte();
        if (!skipElementValueAt(in, depth)) {
            return -1;
        }
    }
    return typeIndex;
}

// The Utf8 that an annotation's type index designates: a Utf8 entry itself or
// the name of a Class entry; null for other kinds and refused indexes.
ConstantUtf8Info* annotationTypeName(ClassFile* classFile, uint32_t typeIndex) {
    CPInfo* c = classFile->getConstant(typeIndex);
    if (c == nullptr) {
        return nullptr;
    }
    if (c->tag() == CONSTANT_Utf8) {
        return static_cast<ConstantUtf8Info*>(c);
    }
    if (c->tag() == CONSTANT_Class) {
        CPInfo* name = classFile->getConstant(static_cast<ConstantClassInfo*>(c)->name_index);
        return name != nullptr && name->tag() == CONSTANT_Utf8 ? static_cast<ConstantUtf8Info*>(name) : nullptr;
    }
    return nullptr;
}

}  // namespace

int32_t readAnnotation(ByteCodeInput& in) { return readAnnotationAt(in, 0); }

bool skipElementValue(ByteCodeInput& in) { return skipElementValueAt(in, 0); }

bool readAnnotationTypeNames(ByteCodeInput& in, ClassFile* classFile, std::vector<ConstantUtf8Info*>& names) {
    uint32_t n = in.readU2();
    for (uint32_t i = 0; i < n; ++i) {
        int32_t typeIndex = readAnnotation(in);
        if (typeIndex == -1) {
            classFile->setStatus(STATUS_BAD_ANNOTATION);
            return false;
        }
        if (!in.fits()) {
            classFile->refuseMalformed("annotations run past the end of the class");
            return false;
        }
        ConstantUtf8Info* name = annotationTypeName(classFile, uint32_t(typeIndex));
        if (classFile->getStatus() != STATUS_OK) {
            return false;
        }
        if (name != nullptr) {
            names.push_back(name);
        }
    }
    return true;
}

// ---- ClassMember

void ClassMember::resetMember() {
    if (_used) {
        releaseAttributes();
    }
    owner = nullptr;
    access_flags = 0;
    name_index = 0;
    descriptor_index = 0;
    _used = true;
}

void ClassMember::read(ByteCodeInput& in, bool quick) {
    access_flags = in.readU2();
    name_index = in.readU2();
    descriptor_index = in.readU2();
    if (!quick) {
        readAttributes(in);
    }
}

void ClassMember::write(ByteCodeOutput& out) {
    out.writeU2(access_flags);
    out.writeU2(name_index);
    out.writeU2(descriptor_index);
    writeAttributes(out);
}

const uint8_t* ClassMember::getName() const {
    ConstantUtf8Info* u = owner->getUtf8(name_index);
    return u != nullptr ? u->_bytes : nullptr;
}

int32_t ClassMember::getNameLength() const {
    ConstantUtf8Info* u = owner->getUtf8(name_index);
    return u != nullptr ? u->length : 0;
}

const uint8_t* ClassMember::getDescriptor() const {
    ConstantUtf8Info* u = owner->getUtf8(descriptor_index);
    return u != nullptr ? u->_bytes : nullptr;
}

int32_t ClassMember::getDescriptorLength() const {
    ConstantUtf8Info* u = owner->getUtf8(descriptor_index);
    return u != nullptr ? u->length : 0;
}

bool ClassMember::nameEquals(const char* text) const {
    ConstantUtf8Info* u = owner->getUtf8(name_index);
    return u != nullptr && u->equalsText(text, int32_t(std::strlen(text)));
}

bool ClassMember::descriptorEquals(const char* text) const {
    ConstantUtf8Info* u = owner->getUtf8(descriptor_index);
    return u != nullptr && u->equalsText(text, int32_t(std::strlen(text)));
}

// ---- FieldInfo

FieldInfo* FieldInfo::create() {
    FieldInfo* f = mervolant::Pooled<FieldInfo>::obtain();
    f->resetMember();
    return f;
}

void FieldInfo::debugPrint(const char* prefix) {
    std::snprintf(gFieldFlagsText, sizeof gFieldFlagsText, "%0*x", 4, access_flags);
    printDebugMessage("%s field with access flags %s, name_index %d, descriptor_index %d, %d attributes", prefix,
                      gFieldFlagsText, int32_t(name_index), int32_t(descriptor_index), int(attributes.size()));
}

// ---- MethodInfo

MethodInfo* MethodInfo::create() {
    MethodInfo* m = mervolant::Pooled<MethodInfo>::obtain();
    m->resetMember();
    m->_annotationNames.clear();
    m->_codeLocation = nullptr;
    m->_codeLength = 0;
    return m;
}

MethodInfo* MethodInfo::createMethod(ClassFile* classFile, const char* name, const char* descriptor,
                                     uint32_t accessFlags) {
    MethodInfo* m = create();
    m->owner = classFile;
    m->name_index = classFile->addUtf8(name);
    m->descriptor_index = classFile->addUtf8(descriptor);
    m->access_flags = accessFlags;
    return m;
}

void MethodInfo::readQuick(ByteCodeInput& in, bool quick) {
    ClassMember::read(in, quick);
    if (quick) {
        readQuickAttributes(in);
    }
}

void MethodInfo::readQuickAttributes(ByteCodeInput& in) {
    uint32_t count = in.readU2();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t nameIndex = in.readU2();
        uint32_t len = in.readU4();
        ConstantUtf8Info* name = owner->getUtf8(nameIndex);
        if (name == nullptr) {
            return;
        }
        int32_t start = in.position;
        if (len > uint32_t(INT32_MAX) || !in.has(int64_t(len))) {
            owner->refuseMalformed("attribute %.*s of length %u runs past the end of the class", int(name->length),
                                   reinterpret_cast<const char*>(name->_bytes), len);
            return;
        }
        int64_t end = int64_t(start) + len;
        if (name->equalsText("Code", 4)) {
            in.skipByte();
            in.skipByte();
            in.skipByte();
            in.skipByte();
            uint32_t codeLength = in.readU4();
            if (len < 8 || codeLength > len - 8) {
                owner->refuseMalformed("Code attribute of length %u holds %u bytes of code", len, codeLength);
                return;
            }
            _codeLength = int32_t(codeLength);
            _codeLocation = codeLength > 0 ? in.data + in.position : nullptr;
            in.position = int32_t(end);
        } else if (name->equalsText("RuntimeVisibleAnnotations", 25)) {
            if (!readAnnotationTypeNames(in, owner, _annotationNames)) {
                return;
            }
            if (in.position != end) {
                owner->refuseMalformed("RuntimeVisibleAnnotations of length %u takes %lld bytes", len,
                                       static_cast<long long>(in.position - start));
                return;
            }
        } else {
            in.position = int32_t(end);
        }
    }
}

}  // namespace tessaform

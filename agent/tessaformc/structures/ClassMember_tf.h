#pragma once

#include <cstdint>
#include <vector>

#include "tessaformc/structures/AbstractStructureWithAttributes_tf.h"

namespace tessaform {

class ConstantUtf8Info;

// A field or a method.
class ClassMember : public AbstractStructureWithAttributes {
public:
    uint32_t access_flags = 0;
    uint32_t name_index = 0;
    uint32_t descriptor_index = 0;

    const char* getClassName() const override { return "ClassMember"; }
    bool isInstanceOf(const char* name) const override {
        return std::strcmp(name, "ClassMember") == 0 || AbstractStructureWithAttributes::isInstanceOf(name);
    }

    void read(ByteCodeInput&) override {}
    // u2 access_flags, u2 name_index, u2 descriptor_index, then the attributes
    // unless `quick` is set.
    virtual void read(ByteCodeInput& in, bool quick);
    void write(ByteCodeOutput& out) override;

    // The Utf8 bytes and length of the name and the descriptor (not
    // terminated for views); null and 0 after the index check refused the class.
    const uint8_t* getName() const;
    int32_t getNameLength() const;
    const uint8_t* getDescriptor() const;
    int32_t getDescriptorLength() const;

    // True when the name (or descriptor) has exactly these bytes.
    bool nameEquals(const char* text) const;
    bool descriptorEquals(const char* text) const;

protected:
    void resetMember();
};

class FieldInfo final : public ClassMember {
public:
    static FieldInfo* create();
    // Back onto the free list (the class file does this when it is reset).
    static void release(FieldInfo* field) { mervolant::Pooled<FieldInfo>::release(field); }

    const char* getClassName() const override { return "FieldInfo"; }
    bool isInstanceOf(const char* name) const override { return ClassMember::isInstanceOf(name); }

    using ClassMember::read;
    void read(ByteCodeInput& in) override { ClassMember::read(in, false); }
    virtual void debugPrint(const char* prefix);
};

class MethodInfo final : public ClassMember {
public:
    // Filled by the quick read and kept by the later full read.
    std::vector<ConstantUtf8Info*> _annotationNames;  // the pool's own entries
    const uint8_t* _codeLocation = nullptr;           // into the class bytes
    int32_t _codeLength = 0;

    static MethodInfo* create();
    static void release(MethodInfo* method) { mervolant::Pooled<MethodInfo>::release(method); }
    // A new method (not yet in the class's list) whose name and descriptor
    // are added to the pool.
    static MethodInfo* createMethod(ClassFile* classFile, const char* name, const char* descriptor,
                                    uint32_t accessFlags);

    const char* getClassName() const override { return "MethodInfo"; }
    bool isInstanceOf(const char* name) const override { return ClassMember::isInstanceOf(name); }

    using ClassMember::read;
    void read(ByteCodeInput& in, bool quick) override { readQuick(in, quick); }
    // The member header; then, with `quick`, the attributes in quick mode
    // (code location and length, annotation type names; nothing kept);
    // without it, the attributes in full.
    void readQuick(ByteCodeInput& in, bool quick);

private:
    void readQuickAttributes(ByteCodeInput& in);
};

// Skips one annotation and answers its type index, or -1 when an element
// value cannot be skipped.
int32_t readAnnotation(ByteCodeInput& in);
// Skips one element value; false for an unknown tag.
bool skipElementValue(ByteCodeInput& in);
// Reads a RuntimeVisibleAnnotations body (after its header) and appends the
// Utf8 type name of each annotation; false after setting the class's status.
bool readAnnotationTypeNames(ByteCodeInput& in, ClassFile* classFile, std::vector<ConstantUtf8Info*>& names);

}  // namespace tessaform

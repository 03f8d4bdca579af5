#pragma once

#include <cstdint>
#include <vector>

#include "runtime/String.h"
#include "tessaformc/structures/AbstractStructure_tf.h"

namespace tessaform {

// Constant tags of the class-file format that the library knows.
enum ConstantTag : int32_t {
    CONSTANT_Utf8 = 1,
    CONSTANT_Integer = 3,
    CONSTANT_Float = 4,
    CONSTANT_Long = 5,
    CONSTANT_Double = 6,
    CONSTANT_Class = 7,
    CONSTANT_String = 8,
    CONSTANT_Fieldref = 9,
    CONSTANT_Methodref = 10,
    CONSTANT_InterfaceMethodref = 11,
    CONSTANT_NameAndType = 12,
    CONSTANT_MethodHandle = 15,
    CONSTANT_MethodType = 16,
    CONSTANT_Dynamic = 17,
    CONSTANT_InvokeDynamic = 18,
};

// One constant-pool entry. Equal constants (equalsConstant) have the same tag
// and the same fields; hashCode agrees with that equality.
class CPInfo : public AbstractStructure {
public:
    explicit CPInfo(int32_t constantTag) : _tag(constantTag) {}

    // The tag without a virtual call (the same value as getTag).
    int32_t tag() const { return _tag; }
    const char* getClassName() const override { return "CPInfo"; }
    bool isInstanceOf(const char* name) const override {
        return std::strcmp(name, "CPInfo") == 0 || AbstractStructure::isInstanceOf(name);
    }

    // The body (the tag has been read already).
    void read(ByteCodeInput& in) override = 0;
    // The tag byte, then the body.
    void write(ByteCodeOutput& out) override = 0;
    // Back onto the free list of the entry's own class.
    virtual void release() = 0;
    virtual int32_t getTag() const = 0;
    virtual const char* getTagVerbose() const = 0;
    virtual const char* getVerbose() = 0;
    virtual bool equalsConstant(const CPInfo* other) const = 0;

    // A Long or a Double: it takes two pool slots.
    bool isLargeNumeric() const { return _tag == CONSTANT_Long || _tag == CONSTANT_Double; }

private:
    int32_t _tag;
};

class ConstantUtf8Info final : public CPInfo {
public:
    ConstantUtf8Info() : CPInfo(CONSTANT_Utf8) {}
    const uint8_t* _bytes = nullptr;  // not terminated when a view into the class bytes
    int32_t length = 0;
    bool _owned = false;              // owned copies are zero-terminated heap blocks
    mervolant::String _string;        // over the same bytes and length

    static ConstantUtf8Info* create();
    // An owned, zero-terminated copy of `length` bytes; '/' becomes '.' when `dotted`.
    static ConstantUtf8Info* createCopy(ClassFile* owner, const char* text, int32_t length, bool dotted = false);

    const char* getClassName() const override { return "ConstantUtf8Info"; }
    void read(ByteCodeInput& in) override {
        const uint8_t* b;
        int32_t len;
        in.readUtf8(&b, &len);
        // A text that runs past the end keeps no view; the reader refuses the class.
        setBytes(in.fits() ? b : nullptr, in.fits() ? len : 0, false);
    }
    void write(ByteCodeOutput& out) override;
    void release() override;
    int32_t getTag() const override { return CONSTANT_Utf8; }
    const char* getTagVerbose() const override { return "CONSTANT_Utf8_info"; }
    const char* getVerbose() override;
    bool equalsConstant(const CPInfo* other) const override;
    int32_t hashCode() const override { return _string.hashCode(); }
    virtual void debugPrint(const char* prefix);

    const uint8_t* getBytes() const { return _bytes; }
    int32_t getLength() const { return length; }
    bool equalsText(const char* text, int32_t textLength) const {
        return _bytes != nullptr && length == textLength && std::memcmp(_bytes, text, size_t(textLength)) == 0;
    }
    ~ConstantUtf8Info() override;

private:
    void setBytes(const uint8_t* b, int32_t len, bool owned) {
        _bytes = b;
        length = len;
        _owned = owned;
        _string.chars = reinterpret_cast<const char*>(b);
        _string.length = len;
        _string.hash = 0;
    }
};

class ConstantNumeric : public CPInfo {
public:
    explicit ConstantNumeric(int32_t constantTag) : CPInfo(constantTag) {}
    uint32_t bytes = 0;

    const char* getClassName() const override { return "ConstantNumeric"; }
    bool isInstanceOf(const char* name) const override {
        return std::strcmp(name, "ConstantNumeric") == 0 || CPInfo::isInstanceOf(name);
    }
    void read(ByteCodeInput& in) override { bytes = in.readU4(); }
    void write(ByteCodeOutput& out) override;
    const char* getVerbose() override;
    bool equalsConstant(const CPInfo* other) const override;
    int32_t hashCode() const override { return int32_t(bytes); }
    virtual void debugPrint(const char* prefix);
};

class ConstantIntegerInfo final : public ConstantNumeric {
public:
    ConstantIntegerInfo() : ConstantNumeric(CONSTANT_Integer) {}
    static ConstantIntegerInfo* create();
    const char* getClassName() const override { return "ConstantIntegerInfo"; }
    void release() override;
    int32_t getTag() const override { return CONSTANT_Integer; }
    const char* getTagVerbose() const override { return "CONSTANT_Integer_info"; }
};

class ConstantFloatInfo final : public ConstantNumeric {
public:
    ConstantFloatInfo() : ConstantNumeric(CONSTANT_Float) {}
    static ConstantFloatInfo* create();
    const char* getClassName() const override { return "ConstantFloatInfo"; }
    void release() override;
    int32_t getTag() const override { return CONSTANT_Float; }
    const char* getTagVerbose() const override { return "CONSTANT_Float_info"; }
};

class ConstantLargeNumeric : public CPInfo {
public:
    explicit ConstantLargeNumeric(int32_t constantTag) : CPInfo(constantTag) {}
    uint32_t high_bytes = 0;
    uint32_t low_bytes = 0;

    const char* getClassName() const override { return "ConstantLargeNumeric"; }
    bool isInstanceOf(const char* name) const override {
        return std::strcmp(name, "ConstantLargeNumeric") == 0 || CPInfo::isInstanceOf(name);
    }
    void read(ByteCodeInput& in) override {
        high_bytes = in.readU4();
        low_bytes = in.readU4();
    }
    void write(ByteCodeOutput& out) override;
    const char* getVerbose() override;
    bool equalsConstant(const CPInfo* other) const override;
    int32_t hashCode() const override { return int32_t(high_bytes ^ low_bytes); }
    virtual void debugPrint(const char* prefix);
};

class ConstantLongInfo final : public ConstantLargeNumeric {
public:
    ConstantLongInfo() : ConstantLargeNumeric(CONSTANT_Long) {}
    static ConstantLongInfo* create();
    const char* getClassName() const override { return "ConstantLongInfo"; }
    void release() override;
    int32_t getTag() const override { return CONSTANT_Long; }
    const char* getTagVerbose() const override { return "CONSTANT_Long_info"; }
};

class ConstantDoubleInfo final : public ConstantLargeNumeric {
public:
    ConstantDoubleInfo() : ConstantLargeNumeric(CONSTANT_Double) {}
    static ConstantDoubleInfo* create();
    const char* getClassName() const override { return "ConstantDoubleInfo"; }
    void release() override;
    int32_t getTag() const override { return CONSTANT_Double; }
    const char* getTagVerbose() const override { return "CONSTANT_Double_info"; }
};

class ConstantClassInfo final : public CPInfo {
public:
    ConstantClassInfo() : CPInfo(CONSTANT_Class) {}
    uint32_t name_index = 0;

    static ConstantClassInfo* create();
    const char* getClassName() const override { return "ConstantClassInfo"; }
    void read(ByteCodeInput& in) override { name_index = in.readU2(); }
    void write(ByteCodeOutput& out) override;
    void release() override;
    int32_t getTag() const override { return CONSTANT_Class; }
    const char* getTagVerbose() const override { return "CONSTANT_Class_info"; }
    const char* getVerbose() override;
    bool equalsConstant(const CPInfo* other) const override;
    int32_t hashCode() const override { return int32_t(name_index); }

    // The Utf8 entry of the name, or null (after the index check refused the
    // class, or when the entry is not a Utf8).
    ConstantUtf8Info* getNameUtf8() const;
    // The bytes and length of the name; null and 0 when it cannot be followed.
    const uint8_t* getName() const;
    int32_t getNameLength() const;
};

class ConstantStringInfo final : public CPInfo {
public:
    ConstantStringInfo() : CPInfo(CONSTANT_String) {}
    uint32_t string_index = 0;

    static ConstantStringInfo* create();
    const char* getClassName() const override { return "ConstantStringInfo"; }
    void read(ByteCodeInput& in) override { string_index = in.readU2(); }
    void write(ByteCodeOutput& out) override;
    void release() override;
    int32_t getTag() const override { return CONSTANT_String; }
    const char* getTagVerbose() const override { return "CONSTANT_String_info"; }
    const char* getVerbose() override;
    bool equalsConstant(const CPInfo* other) const override;
    int32_t hashCode() const override { return int32_t(string_index); }
};

class ConstantReference : public CPInfo {
public:
    explicit ConstantReference(int32_t constantTag) : CPInfo(constantTag) {}
    uint32_t class_index = 0;
    uint32_t name_and_type_index = 0;

    const char* getClassName() const override { return "ConstantReference"; }
    bool isInstanceOf(const char* name) const override {
        return std::strcmp(name, "ConstantReference") == 0 || CPInfo::isInstanceOf(name);
    }
    void read(ByteCodeInput& in) override {
        class_index = in.readU2();
        name_and_type_index = in.readU2();
    }
    void write(ByteCodeOutput& out) override;
    const char* getVerbose() override;
    bool equalsConstant(const CPInfo* other) const override;
    int32_t hashCode() const override { return int32_t(class_index ^ name_and_type_index); }
    virtual void debugPrint(const char* prefix);
};

class ConstantFieldrefInfo final : public ConstantReference {
public:
    ConstantFieldrefInfo() : ConstantReference(CONSTANT_Fieldref) {}
    static ConstantFieldrefInfo* create();
    const char* getClassName() const override { return "ConstantFieldrefInfo"; }
    void release() override;
    int32_t getTag() const override { return CONSTANT_Fieldref; }
    const char* getTagVerbose() const override { return "CONSTANT_Fieldref_info"; }
};

class ConstantMethodrefInfo final : public ConstantReference {
public:
    ConstantMethodrefInfo() : ConstantReference(CONSTANT_Methodref) {}
    static ConstantMethodrefInfo* create();
    const char* getClassName() const override { return "ConstantMethodrefInfo"; }
    void release() override;
    int32_t getTag() const override { return CONSTANT_Methodref; }
    const char* getTagVerbose() const override { return "CONSTANT_Methodref_info"; }
};

class ConstantInterfaceMethodrefInfo final : public ConstantReference {
public:
    ConstantInterfaceMethodrefInfo() : ConstantReference(CONSTANT_InterfaceMethodref) {}
    static ConstantInterfaceMethodrefInfo* create();
    const char* getClassName() const override { return "ConstantInterfaceMethodrefInfo"; }
    void release() override;
    int32_t getTag() const override { return CONSTANT_InterfaceMethodref; }
    const char* getTagVerbose() const override { return "CONSTANT_InterfaceMethodref_info"; }
};

class ConstantNameAndTypeInfo final : public CPInfo {
public:
    ConstantNameAndTypeInfo() : CPInfo(CONSTANT_NameAndType) {}
    uint32_t name_index = 0;
    uint32_t descriptor_index = 0;

    static ConstantNameAndTypeInfo* create();
    const char* getClassName() const override { return "ConstantNameAndTypeInfo"; }
    void read(ByteCodeInput& in) override {
        name_index = in.readU2();
        descriptor_index = in.readU2();
    }
    void write(ByteCodeOutput& out) override;
    void release() override;
    int32_t getTag() const override { return CONSTANT_NameAndType; }
    const char* getTagVerbose() const override { return "CONSTANT_NameAndType_info"; }
    const char* getVerbose() override;
    bool equalsConstant(const CPInfo* other) const override;
    int32_t hashCode() const override { return int32_t(name_index ^ descriptor_index); }
};

class ConstantMethodHandleInfo final : public CPInfo {
public:
    ConstantMethodHandleInfo() : CPInfo(CONSTANT_MethodHandle) {}
    uint32_t reference_index = 0;
    uint32_t reference_kind = 0;

    static ConstantMethodHandleInfo* create();
    const char* getClassName() const override { return "ConstantMethodHandleInfo"; }
    void read(ByteCodeInput& in) override {
        reference_kind = in.readU1();
        reference_index = in.readU2();
    }
    void write(ByteCodeOutput& out) override;
    void release() override;
    int32_t getTag() const override { return CONSTANT_MethodHandle; }
    const char* getTagVerbose() const override { return "method handle"; }
    const char* getVerbose() override { return "method handle"; }
    bool equalsConstant(const CPInfo* other) const override;
    int32_t hashCode() const override { return int32_t(reference_index); }
};

class ConstantMethodTypeInfo final : public CPInfo {
public:
    ConstantMethodTypeInfo() : CPInfo(CONSTANT_MethodType) {}
    uint32_t descriptor_index = 0;

    static ConstantMethodTypeInfo* create();
    const char* getClassName() const override { return "ConstantMethodTypeInfo"; }
    void read(ByteCodeInput& in) override { descriptor_index = in.readU2(); }
    void write(ByteCodeOutput& out) override;
    void release() override;
    int32_t getTag() const override { return CONSTANT_MethodType; }
    const char* getTagVerbose() const override { return "method type"; }
    const char* getVerbose() override { return "method type"; }
    bool equalsConstant(const CPInfo* other) const override;
    int32_t hashCode() const override { return int32_t(descriptor_index); }
};

// A constant computed by a bootstrap method: CONSTANT_Dynamic (17) and
// CONSTANT_InvokeDynamic (18) share this layout, in the file
// bootstrap_method_attr_index, then name_and_type_index.
class ConstantBootstrappedInfo : public CPInfo {
public:
    uint32_t name_and_type_index = 0;
    uint32_t bootstrap_method_attr_index = 0;

    void read(ByteCodeInput& in) override {
        bootstrap_method_attr_index = in.readU2();
        name_and_type_index = in.readU2();
    }
    void write(ByteCodeOutput& out) override;
    // Equal to an entry of the same tag with the same two indexes.
    bool equalsConstant(const CPInfo* other) const override;
    int32_t hashCode() const override { return int32_t(bootstrap_method_attr_index ^ name_and_type_index); }

protected:
    explicit ConstantBootstrappedInfo(int32_t constantTag) : CPInfo(constantTag) {}
};

class ConstantInvokeDynamicInfo final : public ConstantBootstrappedInfo {
public:
    ConstantInvokeDynamicInfo() : ConstantBootstrappedInfo(CONSTANT_InvokeDynamic) {}

    static ConstantInvokeDynamicInfo* create();
    const char* getClassName() const override { return "ConstantInvokeDynamicInfo"; }
    void release() override;
    int32_t getTag() const override { return CONSTANT_InvokeDynamic; }
    const char* getTagVerbose() const override { return "CONSTANT_InvokeDynamic_info"; }
    const char* getVerbose() override { return "invoke dynamic"; }
};

class ConstantDynamicInfo final : public ConstantBootstrappedInfo {
public:
    ConstantDynamicInfo() : ConstantBootstrappedInfo(CONSTANT_Dynamic) {}

    static ConstantDynamicInfo* create();
    const char* getClassName() const override { return "ConstantDynamicInfo"; }
    void release() override;
    int32_t getTag() const override { return CONSTANT_Dynamic; }
    const char* getTagVerbose() const override { return "CONSTANT_Dynamic_info"; }
    const char* getVerbose() override { return "dynamic"; }
};

// Reads one entry by its tag (a signed byte). An unknown tag prints an error
// line and gives null; the caller refuses the class.
CPInfo* readConstant(ByteCodeInput& in, ClassFile* owner);

// Releases every entry of a pool (null slots are passed over) and empties it.
void releaseConstants(std::vector<CPInfo*>& pool);

}  // namespace tessaform

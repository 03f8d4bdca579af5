#pragma once

#include <cstdint>

#include "tessaformc/structures/AbstractStructureWithAttributes_tf.h"

namespace tessaform {

// One attribute. As a raw attribute (any name without a class of its own) it
// keeps its body as a view into the class bytes, or as owned bytes that
// replace the view; typed attributes derive from it and keep fields instead.
class AttributeInfo : public AbstractStructureWithAttributes {
public:
    uint32_t name_index = 0;
    int32_t length = 0;
    const uint8_t* _bytes = nullptr;  // view into the class bytes, not owned
    uint8_t* _ownedBytes = nullptr;   // heap block (malloc) owned by the attribute

    static AttributeInfo* create();
    static AttributeInfo* createWithLength(int32_t length);

    const char* getClassName() const override { return "AttributeInfo"; }
    bool isInstanceOf(const char* name) const override {
        return std::strcmp(name, "AttributeInfo") == 0 || AbstractStructureWithAttributes::isInstanceOf(name);
    }

    void read(ByteCodeInput& in) override;
    // u2 name_index, u4 getAttributeLength, then (raw attributes only) the body.
    void write(ByteCodeOutput& out) override;
    virtual void release();
    virtual int32_t getAttributeLength() const { return length; }

    // Gives the raw attribute a new body: a malloc'ed block of `len` bytes,
    // owned from now on (a previous owned body is freed).
    void setOwnedBytes(uint8_t* block, int32_t len);
    // The raw body: the owned bytes when there are any, else the view.
    const uint8_t* getBytes() const { return _ownedBytes != nullptr ? _ownedBytes : _bytes; }

    ~AttributeInfo() override;

protected:
    // What every attribute factory does on an object it hands out.
    void resetAttribute();
    void writeHeader(ByteCodeOutput& out) const {
        out.writeU2(name_index);
        out.writeU4(uint32_t(getAttributeLength()));
    }
};

// The attribute factory: reads the header, picks the class by name and reads
// the body. Gives null after refusing the owner (bad name index, a name that
// is not a Utf8, a body that runs past the input or differs from its length).
AttributeInfo* readAttribute(ByteCodeInput& in, ClassFile* owner);

// Skips a list of attributes (u2 count; name, u4 length and body each).
void skipAttributes(ByteCodeInput& in);

}  // namespace tessaform

#pragma once

#include <vector>

#include "tessaformc/structures/AbstractStructure_tf.h"

namespace tessaform {

class AttributeInfo;

// A structure that carries a list of attributes (class file, members,
// attributes such as Code).
class AbstractStructureWithAttributes : public AbstractStructure {
public:
    std::vector<AttributeInfo*> attributes;

    const char* getClassName() const override { return "AbstractStructureWithAttributes"; }
    bool isInstanceOf(const char* name) const override {
        return std::strcmp(name, "AbstractStructureWithAttributes") == 0 || AbstractStructure::isInstanceOf(name);
    }

    // u2 count, then each attribute through the attribute factory. A list
    // that runs past the end of the input refuses the owner.
    virtual void readAttributes(ByteCodeInput& in);
    // u2 count, then each attribute. A null attribute is a fatal assertion.
    virtual void writeAttributes(ByteCodeOutput& out);

    // The first attribute whose getClassName equals `className`, or null.
    AttributeInfo* findAttribute(const char* className) const;
    // The first attribute named "StackMapTable", or null.
    AttributeInfo* findStackMapTable() const;
    // Drops and releases every attribute named "StackMapTable".
    void removeStackMapTables();
    // Releases every attribute and empties the list.
    void releaseAttributes();

    ~AbstractStructureWithAttributes() override;

protected:
    bool isStackMapTable(const AttributeInfo* attribute) const;
};

}  // namespace tessaform

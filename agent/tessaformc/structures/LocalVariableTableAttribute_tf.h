#pragma once

#include "tessaformc/structures/TableAttribute_tf.h"

namespace tessaform {

// In a LocalVariableTypeTable the fourth field holds the signature index.
class LocalVariableTableEntry final : public TableEntry<LocalVariableTableEntry> {
public:
    uint32_t start_pc = 0;
    uint32_t length = 0;
    uint32_t name_index = 0;
    uint32_t descriptor_index = 0;
    uint32_t index = 0;

    const char* getClassName() const override { return "LocalVariableTableEntry"; }
    void read(ByteCodeInput& in) override {
        start_pc = in.readU2();
        length = in.readU2();
        name_index = in.readU2();
        descriptor_index = in.readU2();
        index = in.readU2();
    }
    void write(ByteCodeOutput& out) override {
        out.writeU2(start_pc);
        out.writeU2(length);
        out.writeU2(name_index);
        out.writeU2(descriptor_index);
        out.writeU2(index);
    }
};

// `_entries`: the local variable table, in file order.
class LocalVariableTableAttribute final
    : public EntryTableAttribute<LocalVariableTableAttribute, LocalVariableTableEntry, 10> {
public:
    const char* getClassName() const override { return "LocalVariableTableAttribute"; }
    virtual void debugPrint(const char* prefix);
};

// `_entries`: the local variable type table, in file order.
class LocalVariableTypeTableAttribute final
    : public EntryTableAttribute<LocalVariableTypeTableAttribute, LocalVariableTableEntry, 10> {
public:
    const char* getClassName() const override { return "LocalVariableTypeTableAttribute"; }
    virtual void debugPrint(const char* prefix);
};

}  // namespace tessaform

#pragma once

#include "tessaformc/structures/TableAttribute_tf.h"

namespace tessaform {

class LineNumberTableEntry final : public TableEntry<LineNumberTableEntry> {
public:
    uint32_t start_pc = 0;
    uint32_t line_number = 0;

    const char* getClassName() const override { return "LineNumberTableEntry"; }
    void read(ByteCodeInput& in) override {
        start_pc = in.readU2();
        line_number = in.readU2();
    }
    void write(ByteCodeOutput& out) override {
        out.writeU2(start_pc);
        out.writeU2(line_number);
    }
};

// `_entries`: the line number table, in file order.
class LineNumberTableAttribute final
    : public EntryTableAttribute<LineNumberTableAttribute, LineNumberTableEntry, 4> {
public:
    const char* getClassName() const override { return "LineNumberTableAttribute"; }
};

}  // namespace tessaform

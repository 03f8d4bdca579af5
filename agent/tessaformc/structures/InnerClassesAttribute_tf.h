#pragma once

#include "tessaformc/structures/TableAttribute_tf.h"

namespace tessaform {

class InnerClassesEntry final : public TableEntry<InnerClassesEntry> {
public:
    uint32_t inner_class_info_index = 0;
    uint32_t outer_class_info_index = 0;
    uint32_t inner_name_index = 0;
    uint32_t inner_class_access_flags = 0;

    const char* getClassName() const override { return "InnerClassesEntry"; }
    void read(ByteCodeInput& in) override {
        inner_class_info_index = in.readU2();
        outer_class_info_index = in.readU2();
        inner_name_index = in.readU2();
        inner_class_access_flags = in.readU2();
    }
    void write(ByteCodeOutput& out) override {
        out.writeU2(inner_class_info_index);
        out.writeU2(outer_class_info_index);
        out.writeU2(inner_name_index);
        out.writeU2(inner_class_access_flags);
    }
};

// `_entries`: the classes, in file order.
class InnerClassesAttribute final : public EntryTableAttribute<InnerClassesAttribute, InnerClassesEntry, 8> {
public:
    const char* getClassName() const override { return "InnerClassesAttribute"; }
};

}  // namespace tessaform

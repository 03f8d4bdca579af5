#pragma once

#include <cstdint>
#include <vector>

#include "tessaformc/structures/TableAttribute_tf.h"

namespace tessaform {

class ExceptionTableEntry final : public TableEntry<ExceptionTableEntry> {
public:
    uint32_t start_pc = 0;
    uint32_t end_pc = 0;
    uint32_t handler_pc = 0;
    uint32_t catch_type = 0;

    // A new entry for a handler that instrumentation appends.
    static ExceptionTableEntry* create(uint32_t startPc, uint32_t endPc, uint32_t handlerPc, uint32_t catchType);

    const char* getClassName() const override { return "ExceptionTableEntry"; }
    void read(ByteCodeInput& in) override {
        start_pc = in.readU2();
        end_pc = in.readU2();
        handler_pc = in.readU2();
        catch_type = in.readU2();
    }
    void write(ByteCodeOutput& out) override {
        out.writeU2(start_pc);
        out.writeU2(end_pc);
        out.writeU2(handler_pc);
        out.writeU2(catch_type);
    }
};

// A method's code: sizes, the code bytes (a view into the class bytes after
// reading, or a malloc'ed block owned after setCode), the exception table and
// the nested attributes (line numbers, local variables, stack maps, ...).
class CodeAttribute final : public AttributeInfo {
public:
    uint32_t max_stack = 0;
    uint32_t max_locals = 0;
    const uint8_t* _code = nullptr;
    int32_t code_length = 0;
    bool _codeOwned = false;
    std::vector<ExceptionTableEntry*> _exceptionTable;

    static CodeAttribute* create();

    const char* getClassName() const override { return "CodeAttribute"; }
    bool isInstanceOf(const char* name) const override { return AttributeInfo::isInstanceOf(name); }
    void read(ByteCodeInput& in) override;
    void write(ByteCodeOutput& out) override;
    void release() override { mervolant::Pooled<CodeAttribute>::release(this); }
    int32_t getAttributeLength() const override;

    const uint8_t* getCode() const { return _code; }
    int32_t getCodeLength() const { return code_length; }
    // Takes ownership of `code` (allocated with malloc); frees owned code it replaces.
    void setCode(uint8_t* code, int32_t length);

    ~CodeAttribute() override;

private:
    void freeCode();
};

}  // namespace tessaform

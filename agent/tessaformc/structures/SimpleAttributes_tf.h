#pragma once

#include <cstdint>
#include <vector>

#include "tessaformc/structures/AttributeInfo_tf.h"

namespace tessaform {

class ConstantValueAttribute final : public AttributeInfo {
public:
    uint32_t constantvalue_index = 0;

    static ConstantValueAttribute* create();
    const char* getClassName() const override { return "ConstantValueAttribute"; }
    bool isInstanceOf(const char* name) const override { return AttributeInfo::isInstanceOf(name); }
    void read(ByteCodeInput& in) override { constantvalue_index = in.readU2(); }
    void write(ByteCodeOutput& out) override {
        writeHeader(out);
        out.writeU2(constantvalue_index);
    }
    void release() override { mervolant::Pooled<ConstantValueAttribute>::release(this); }
    int32_t getAttributeLength() const override { return 2; }
};

class SourceFileAttribute final : public AttributeInfo {
public:
    uint32_t sourcefile_index = 0;

    static SourceFileAttribute* create();
    const char* getClassName() const override { return "SourceFileAttribute"; }
    bool isInstanceOf(const char* name) const override { return AttributeInfo::isInstanceOf(name); }
    void read(ByteCodeInput& in) override { sourcefile_index = in.readU2(); }
    void write(ByteCodeOutput& out) override {
        writeHeader(out);
        out.writeU2(sourcefile_index);
    }
    void release() override { mervolant::Pooled<SourceFileAttribute>::release(this); }
    int32_t getAttributeLength() const override { return 2; }
};

class DeprecatedAttribute final : public AttributeInfo {
public:
    static DeprecatedAttribute* create();
    const char* getClassName() const override { return "DeprecatedAttribute"; }
    bool isInstanceOf(const char* name) const override { return AttributeInfo::isInstanceOf(name); }
    void read(ByteCodeInput&) override {}
    void write(ByteCodeOutput& out) override { writeHeader(out); }
    void release() override { mervolant::Pooled<DeprecatedAttribute>::release(this); }
    int32_t getAttributeLength() const override { return 0; }
};

class SyntheticAttribute final : public AttributeInfo {
public:
    static SyntheticAttribute* create();
    const char* getClassName() const override { return "SyntheticAttribute"; }
    bool isInstanceOf(const char* name) const override { return AttributeInfo::isInstanceOf(name); }
    void read(ByteCodeInput&) override {}
    void write(ByteCodeOutput& out) override { writeHeader(out); }
    void release() override { mervolant::Pooled<SyntheticAttribute>::release(this); }
    int32_t getAttributeLength() const override { return 0; }
};

// The checked exceptions of a method: CONSTANT_Class indexes.
class ExceptionsAttribute final : public AttributeInfo {
public:
    std::vector<uint32_t> _exceptionIndexTable;

    static ExceptionsAttribute* create();
    const char* getClassName() const override { return "ExceptionsAttribute"; }
    bool isInstanceOf(const char* name) const override { return AttributeInfo::isInstanceOf(name); }
    void read(ByteCodeInput& in) override;
    void write(ByteCodeOutput& out) override;
    void release() override { mervolant::Pooled<ExceptionsAttribute>::release(this); }
    int32_t getAttributeLength() const override { return 2 + 2 * int32_t(_exceptionIndexTable.size()); }
};

}  // namespace tessaform

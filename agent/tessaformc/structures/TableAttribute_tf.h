#pragma once

#include <cstdint>
#include <vector>

#include "tessaformc/structures/AttributeInfo_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"

namespace tessaform {

// A table entry of a typed attribute: fixed-size u2 fields, pooled per class.
template <class Self>
class TableEntry : public AbstractStructure {
public:
    static Self* createAndRead(ByteCodeInput& in, ClassFile* classFile) {
        Self* e = mervolant::Pooled<Self>::obtain();
        e->owner = classFile;
        e->_used = true;
        e->read(in);
        return e;
    }
    static void release(Self* e) { mervolant::Pooled<Self>::release(e); }

    bool isInstanceOf(const char* name) const override { return AbstractStructure::isInstanceOf(name); }
};

// An attribute whose body is a u2 count followed by fixed-size entries.
// `_entries` holds them in file order.
template <class Self, class Entry, int32_t kEntrySize>
class EntryTableAttribute : public AttributeInfo {
public:
    std::vector<Entry*> _entries;

    static Self* create() {
        Self* a = mervolant::Pooled<Self>::obtain();
        a->releaseEntries();
        a->resetAttribute();
        return a;
    }

    bool isInstanceOf(const char* name) const override { return AttributeInfo::isInstanceOf(name); }

    void read(ByteCodeInput& in) override {
        uint32_t n = in.readU2();
        if (!in.has(int64_t(n) * kEntrySize)) {
            owner->refuseMalformed("%s with %u entries runs past the end of the class", this->getClassName(), n);
            return;
        }
        _entries.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            _entries[i] = Entry::createAndRead(in, owner);
        }
    }

    void write(ByteCodeOutput& out) override {
        writeHeader(out);
        out.writeU2(uint32_t(_entries.size()));
        for (Entry* e : _entries) {
            e->write(out);
        }
    }

    void release() override { mervolant::Pooled<Self>::release(static_cast<Self*>(this)); }
    int32_t getAttributeLength() const override { return 2 + kEntrySize * int32_t(_entries.size()); }

    ~EntryTableAttribute() override {
        for (Entry* e : _entries) {
            delete e;
        }
    }

private:
    // Back to front, so that the free list hands the entries out again in
    // table order (see releaseConstants).
    void releaseEntries() {
        for (std::size_t i = _entries.size(); i-- > 0;) {
            Entry::release(_entries[i]);
        }
        _entries.clear();
    }
};

}  // namespace tessaform

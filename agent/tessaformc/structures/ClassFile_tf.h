#pragma once

#include <cstdint>
#include <vector>

#include "tessaformc/structures/AbstractStructureWithAttributes_tf.h"
#include "tessaformc/structures/AttributeInfo_tf.h"
#include "tessaformc/structures/CPInfo_tf.h"
#include "tessaformc/structures/ClassMember_tf.h"
#include "tessaformc/structures/ConstantPoolTable_tf.h"

namespace tessaform {

// Status of a class file: 0 while all is well, else the first failure.
enum ClassFileStatus : int32_t {
    STATUS_OK = 0,
    STATUS_BAD_ANNOTATION = 1,      // an annotation the quick read cannot skip
    STATUS_BAD_THIS_CLASS = 2,      // this_class below 1 or not below the pool count
    STATUS_BAD_SUPER_CLASS = 3,     // super_class not below the pool count
    STATUS_UNKNOWN_CONSTANT = 4,    // a constant with an unknown tag
    STATUS_BAD_MAGIC = 5,           // not 0xCAFEBABE
    STATUS_BAD_INDEX = 6,           // a followed constant-pool index out of range
    STATUS_MALFORMED = 7,           // lengths or counts that do not fit the bytes, names that are not Utf8
    STATUS_POOL_OVERFLOW = 100,     // more than 65535 pool slots to write
};

// A class file: constant pool, interfaces, fields, methods and attributes.
// Views into the class bytes are kept everywhere, so the bytes must outlive it.
class ClassFile final : public AbstractStructureWithAttributes {
public:
    uint32_t minor_version = 0;
    uint32_t major_version = 0;
    uint32_t _majorVersionAsRead = 0;
    uint32_t access_flags = 0;
    uint32_t this_class = 0;
    uint32_t super_class = 0;
    std::vector<CPInfo*> constant_pool;
    ConstantPoolTable _lookupTable;
    std::vector<uint32_t> interfaces;
    std::vector<FieldInfo*> fields;
    std::vector<MethodInfo*> methods;
    std::vector<ConstantUtf8Info*> _classAnnotationNames;
    int32_t _status = STATUS_OK;
    uint32_t _stackMapTableNameIndex = 0xFFFFFFFFu;
    uint32_t _throwableClassIndex = 0xFFFFFFFFu;
    int32_t _attributeDepth = 0;  // nesting of attribute reads (Code within Code is refused)
    bool _lookupTableFilled = false;  // the table holds every pool entry (from the first addition on)
    int32_t _lengthAsRead = 0;        // length of the input that readHeader started on
    // The pool entries as they stand in the class bytes (after the count), and
    // the count read. Entries read are never changed in place (constants are
    // only added), so while the pool has no other slots it is written back
    // from these bytes.
    const uint8_t* _poolBytes = nullptr;
    int32_t _poolLength = 0;
    uint32_t _poolCountAsRead = 0;

    static ClassFile* create();
    static void release(ClassFile* classFile) { mervolant::Pooled<ClassFile>::release(classFile); }
    void reset();

    const char* getClassName() const override { return "ClassFile"; }
    bool isInstanceOf(const char* name) const override { return AbstractStructureWithAttributes::isInstanceOf(name); }

    // The full read: readHeader, then readBody when the status is still 0.
    void read(ByteCodeInput& in) override;
    // Magic, versions, constant pool, flags, this and super class, interfaces;
    // leaves the input where the fields begin.
    void readHeader(ByteCodeInput& in);
    // The cheap pass of the load hook after readHeader: methods in quick mode
    // and the class's annotation type names; fields and attributes skipped.
    void readQuick(ByteCodeInput& in);
    // The rest of the class in full, from where the fields begin; re-reads
    // the methods of a quick read in place.
    void readBody(ByteCodeInput& in);
    // Writes the class; a class that was refused writes nothing.
    void write(ByteCodeOutput& out) override;
    void writeHeader(ByteCodeOutput& out);

    int32_t getStatus() const { return _status; }
    // Records the first failure; later ones do not replace it.
    void setStatus(int32_t status) {
        if (_status == STATUS_OK) {
            _status = status;
        }
    }
    // Refuses the class as malformed, with a line that says why.
    void refuseMalformed(const char* format, ...) __attribute__((format(printf, 2, 3)));

    int32_t getConstantPoolCount() const { return int32_t(constant_pool.size()); }
    // The entry at `index` (null for the second slot of a Long or Double). An
    // index below 1 or not below the pool count prints "invalid constant pool
    // index", refuses the class (STATUS_BAD_INDEX) and gives null.
    CPInfo* getConstant(uint32_t index);
    // The Utf8 at `index`, or null (after refusing the class when the entry
    // is missing or of another kind).
    ConstantUtf8Info* getUtf8(uint32_t index);
    // The Utf8 that names a class: the entry itself, or the name of a Class entry.
    ConstantUtf8Info* getClassNameUtf8(uint32_t index);
    uint32_t getStackMapTableNameIndex();
    uint32_t getThrowableClassIndex();

    // Constant-pool additions; each answers the pool index of an equal
    // existing constant or of the new one.
    uint32_t addConstant(CPInfo* entry);
    uint32_t addUtf8(const char* text, bool dotted = false);
    uint32_t addClass(const char* internalName);
    uint32_t findOrAddClass(const char* internalName);
    uint32_t addNameAndType(const char* name, const char* descriptor);
    uint32_t addCallAgentFieldref();
    static FieldInfo* createCallAgentField(ClassFile* classFile);

    ~ClassFile() override;

private:
    void releaseContent();
    void readMembersQuick(ByteCodeInput& in);
    void readClassAttributesQuick(ByteCodeInput& in);
    uint32_t highestUsedIndex() const;
    void fillLookupTable();
};

}  // namespace tessaform

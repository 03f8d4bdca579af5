#include "tessaformc/structures/AbstractStructureWithAttributes_tf.h"

#include "runtime/FatalAssert.h"
#include "tessaformc/structures/AttributeInfo_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/PrintMessage_tf.h"

namespace tessaform {

void AbstractStructureWithAttributes::readAttributes(ByteCodeInput& in) {
    uint32_t count = in.readU2();
    // Every attribute takes at least its six header bytes.
    if (!in.has(int64_t(count) * 6)) {
        owner->refuseMalformed("%u attributes run past the end of the class", count);
        return;
    }
    attributes.resize(count, nullptr);
    for (uint32_t i = 0; i < count; ++i) {
        AttributeInfo* a = readAttribute(in, owner);
        if (a == nullptr) {
            // The owner is refused; the slots left keep no attribute.
            attributes.resize(i);
            return;
        }
        attributes[i] = a;
    }
}

void AbstractStructureWithAttributes::writeAttributes(ByteCodeOutput& out) {
    out.writeU2(uint32_t(attributes.size()));
    for (size_t i = 0; i < attributes.size(); ++i) {
        AttributeInfo* a = attributes[i];
        if (a == nullptr) {
            printErrorMessage("attribute %d is null", int(i));
            MV_ASSERT_NOT_NULL(a);
        }
        a->write(out);
    }
}

AttributeInfo* AbstractStructureWithAttributes::findAttribute(const char* className) const {
    for (AttributeInfo* a : attributes) {
        if (a != nullptr && std::strcmp(a->getClassName(), className) == 0) {
            return a;
        }
    }
    return nullptr;
}

bool AbstractStructureWithAttributes::isStackMapTable(const AttributeInfo* a) const {
    if (a == nullptr) {
        return false;
    }
    CPInfo* name = owner->getConstant(a->name_index);
    return name != nullptr && name->tag() == CONSTANT_Utf8 &&
           static_cast<ConstantUtf8Info*>(name)->equalsText("StackMapTable", 13);
}

AttributeInfo* AbstractStructureWithAttributes::findStackMapTable() const {
    for (AttributeInfo* a : attributes) {
        if (isStackMapTable(a)) {
            return a;
        }
    }
    return nullptr;
}

void AbstractStructureWithAttributes::removeStackMapTables() {
    size_t kept = 0;
    for (size_t i = 0; i < attributes.size(); ++i) {
        AttributeInfo* a = attributes[i];
        if (isStackMapTable(a)) {
            a->release();
        } else {
            attributes[kept++] = a;
        }
    }
    attributes.resize(kept);
}

void AbstractStructureWithAttributes::releaseAttributes() {
    // Back to front, so that the free lists hand the attributes out again in list order.
    for (std::size_t i = attributes.size(); i-- > 0;) {
        if (attributes[i] != nullptr) {
            attributes[i]->release();
        }
    }
    attributes.clear();
}

AbstractStructureWithAttributes::~AbstractStructureWithAttributes() { releaseAttributes(); }

}  // namespace tessaform

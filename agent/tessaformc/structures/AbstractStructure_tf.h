#pragma once

#include <cstring>

#include "runtime/Object.h"
#include "runtime/Pooled.h"
#include "tessaformc/io/ByteCodeInput_tf.h"
#include "tessaformc/io/ByteCodeOutput_tf.h"

namespace tessaform {

class ClassFile;

// Base of every class-file structure: the class file whose constant pool the
// structure's indexes refer to, and whether the object is in use (set when a
// factory hands it out; a factory that finds it set clears the previous use).
class AbstractStructure : public mervolant::Object {
public:
    ClassFile* owner = nullptr;
    bool _used = false;

    const char* getClassName() const override { return "AbstractStructure"; }
    bool isInstanceOf(const char* name) const override {
        return std::strcmp(name, "AbstractStructure") == 0 || mervolant::Object::isInstanceOf(name);
    }

    virtual void read(ByteCodeInput& in) = 0;
    virtual void write(ByteCodeOutput& out) = 0;
};

}  // namespace tessaform

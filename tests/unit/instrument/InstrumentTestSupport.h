#pragma once

// Fakes and helpers for the instrumentation's unit tests: a method registry
// kept in a map, the javac-compiled fixtures, and decoded code.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "instrument/InstrumentationContext.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/ImmediateShortInstruction_tf.h"
#include "tessaformc/io/ByteCodeInput_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"
#include "../tessaformc/ClassCorpus.h"

namespace instrument_test {

struct FakeMethod {
  std::string className;
  std::string name;
  std::string signature;
  std::uint32_t id = 0;
  std::uint8_t flags = 0;
  bool wrapped = false;
  std::set<std::string> callers;
};

struct FakeClass {
  std::string name;
  int lambdaBase = -1;
  bool interfaceCalls = false;
};

// The registry: records by (class, name, signature), ids from 0x10002 on.
class FakeRecords : public mervolant::InstrumentationRecords {
 public:
  std::map<std::tuple<std::string, std::string, std::string>, std::unique_ptr<FakeMethod>> methods;
  std::map<std::string, std::unique_ptr<FakeClass>> classes;
  std::set<std::string> filteredClasses;  // dotted names whose calls are recorded at the call site
  std::uint32_t nextId = 0x10002;

  FakeMethod* find(const std::string& cls, const std::string& name, const std::string& sig) {
    auto it = methods.find(std::make_tuple(cls, name, sig));
    return it == methods.end() ? nullptr : it->second.get();
  }
  FakeClass* classOf(const std::string& cls) {
    auto& c = classes[cls];
    if (!c) {
      c = std::make_unique<FakeClass>();
      c->name = cls;
    }
    return c.get();
  }

  mervolant::MethodRecord lookupMethod(const char* className, const char* name, int nameLength,
                                       const char* signature, int signatureLength, bool create) override {
    auto key = std::make_tuple(std::string(className), std::string(name, std::size_t(nameLength)),
                               std::string(signature, std::size_t(signatureLength)));
    auto it = methods.find(key);
    if (it != methods.end()) return it->second.get();
    if (!create) return nullptr;
    auto m = std::make_unique<FakeMethod>();
    std::tie(m->className, m->name, m->signature) = key;
    m->id = nextId++;
    classOf(m->className);
    FakeMethod* raw = m.get();
    methods[key] = std::move(m);
    return raw;
  }
  std::uint32_t methodId(mervolant::MethodRecord m) override { return static_cast<FakeMethod*>(m)->id; }
  mervolant::ClassRecord ownerClass(mervolant::MethodRecord m) override {
    return classOf(static_cast<FakeMethod*>(m)->className);
  }
  bool isWrappedNative(mervolant::MethodRecord m) override { return static_cast<FakeMethod*>(m)->wrapped; }
  void setWrappedNative(mervolant::MethodRecord m) override { static_cast<FakeMethod*>(m)->wrapped = true; }
  void setInstrumentationFlags(mervolant::MethodRecord m, std::uint8_t flags) override {
    static_cast<FakeMethod*>(m)->flags = flags;
  }
  void noteCallSite(mervolant::MethodRecord callee, mervolant::ClassRecord caller, bool interfaceCall) override {
    static_cast<FakeMethod*>(callee)->callers.insert(static_cast<FakeClass*>(caller)->name);
    if (interfaceCall) classOf(static_cast<FakeMethod*>(callee)->className)->interfaceCalls = true;
  }
  bool isObjectClass(mervolant::ClassRecord c) override { return static_cast<FakeClass*>(c)->name == "java.lang.Object"; }
  void setLambdaBase(mervolant::ClassRecord c, int base) override { static_cast<FakeClass*>(c)->lambdaBase = base; }
  int ignoredMethodState(const char*, const char* name, int nameLength, const char*, int) override {
    return nameLength > 7 && std::strncmp(name, "access$", 7) == 0 ? 2 : 0;
  }
  bool isProfiledMethod(const char* className, const char*, int, const char*, int, bool* skip) override {
    if (skip != nullptr) *skip = false;
    return filteredClasses.count(className) != 0;
  }
};

inline std::vector<std::uint8_t> loadFixture(const std::string& name) {
  std::vector<std::uint8_t> bytes;
  tessaform_test::readWholeFile(std::string(MERVOLANT_TEST_BUILD_DIR) + "/instrument-fixtures/" + name + ".class",
                                bytes);
  return bytes;
}

// A fully read class file over bytes that it keeps alive.
struct LoadedClass {
  std::vector<std::uint8_t> bytes;
  tessaform::ClassFile* cf = nullptr;

  explicit LoadedClass(const std::string& fixture) : bytes(loadFixture(fixture)) {
    cf = tessaform::ClassFile::create();
    tessaform::ByteCodeInput in{bytes.data(), 0, std::int32_t(bytes.size())};
    cf->read(in);
  }
  ~LoadedClass() { tessaform::ClassFile::release(cf); }
  LoadedClass(const LoadedClass&) = delete;
  LoadedClass& operator=(const LoadedClass&) = delete;

  tessaform::MethodInfo* method(const char* name, const char* descriptor = nullptr) const {
    for (tessaform::MethodInfo* m : cf->methods) {
      if (m->nameEquals(name) && (descriptor == nullptr || m->descriptorEquals(descriptor))) return m;
    }
    return nullptr;
  }
};

inline tessaform::CodeAttribute* codeOf(tessaform::MethodInfo* m) {
  return static_cast<tessaform::CodeAttribute*>(m->findAttribute("CodeAttribute"));
}

struct Insn {
  std::int32_t opcode;
  std::int32_t operand;  // sipush value (signed), invoke index, or 0
};

// The method's code as (opcode, operand) pairs.
inline std::vector<Insn> decode(tessaform::MethodInfo* m) {
  std::vector<Insn> out;
  tessaform::CodeAttribute* code = codeOf(m);
  if (code == nullptr) return out;
  tessaform::InstructionList* list = tessaform::readByteCode(code->getCode(), code->getCodeLength(), nullptr, 0);
  if (list == nullptr) return out;
  for (tessaform::AbstractInstruction* i : *list) {
    std::int32_t operand = 0;
    if (i->opcode == 17) {
      operand = std::int16_t(static_cast<tessaform::ImmediateShortInstruction*>(i)->immediate);
    } else if (i->opcode >= 182 && i->opcode <= 184) {
      operand = static_cast<tessaform::ImmediateShortInstruction*>(i)->immediate;
    } else if (i->opcode == 25 || i->opcode == 21 || i->opcode == 22 || i->opcode == 23 || i->opcode == 24) {
      operand = -1;  // loads: operand not compared
    }
    out.push_back({i->opcode, operand});
  }
  tessaform::releaseInstructionList(list);
  return out;
}

// The name of the Methodref at `index` as "Class.name descriptor".
inline std::string methodrefName(tessaform::ClassFile* cf, std::uint32_t index) {
  auto* ref = dynamic_cast<tessaform::ConstantReference*>(cf->getConstant(index));
  if (ref == nullptr) return "?";
  auto* nat = dynamic_cast<tessaform::ConstantNameAndTypeInfo*>(cf->getConstant(ref->name_and_type_index));
  tessaform::ConstantUtf8Info* cls = cf->getClassNameUtf8(ref->class_index);
  tessaform::ConstantUtf8Info* name = cf->getUtf8(nat->name_index);
  tessaform::ConstantUtf8Info* desc = cf->getUtf8(nat->descriptor_index);
  auto str = [](tessaform::ConstantUtf8Info* u) {
    return std::string(reinterpret_cast<const char*>(u->_bytes), std::size_t(u->length));
  };
  return str(cls) + "." + str(name) + " " + str(desc);
}

// The class written and read back reads cleanly.
inline void expectWritable(tessaform::ClassFile* cf) {
  std::uint8_t* bytes = nullptr;
  std::int32_t n = tessaform::writeClassFile(&bytes, cf);
  ASSERT_GT(n, 0);
  tessaform::ClassFile* again = tessaform::ClassFile::create();
  tessaform::ByteCodeInput in{bytes, 0, n};
  again->read(in);
  EXPECT_EQ(again->getStatus(), 0);
  tessaform::ClassFile::release(again);
  std::free(bytes);
}

// A fake registry, marks and a context over them.
struct FakeContext {
  FakeRecords records;
  mervolant::PendingMethodMarks marks;
  mervolant::InstrumentationContext ctx;
  FakeContext() {
    ctx.records = &records;
    ctx.marks = &marks;
  }
  FakeContext(const FakeContext&) = delete;
  FakeContext& operator=(const FakeContext&) = delete;
};

// A fake registry, marks and a context over them, and the CpuShapes fixture.
struct ShapesFixture : ::testing::Test {
  FakeRecords records;
  mervolant::PendingMethodMarks marks;
  mervolant::InstrumentationContext ctx;
  LoadedClass shapes{"CpuShapes"};

  void SetUp() override {
    ctx.records = &records;
    ctx.marks = &marks;
    ASSERT_EQ(shapes.cf->getStatus(), 0);
  }
};

} // namespace instrument_test

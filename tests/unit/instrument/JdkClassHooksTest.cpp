#include "instrument/JdkClassHooks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "InstrumentTestSupport.h"
#include "tessaformc/bytecode/BranchInstruction_tf.h"
#include "tessaformc/structures/LineNumberTableAttribute_tf.h"
#include "tessaformc/structures/LocalVariableTableAttribute_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"

using namespace mervolant;
using namespace instrument_test;

namespace {

const char* kEnter = "com/mervolant/agent/LockManager.__vyk_parkEnter (Ljava/lang/Object;)V";
const char* kExit = "com/mervolant/agent/LockManager.__vyk_parkExit (Ljava/lang/Object;)V";

struct ParkFixture : ::testing::Test {
  FakeContext fake;
  InstrumentationContext& ctx = fake.ctx;
  LoadedClass parks{"ParkShapes"};

  void SetUp() override { ASSERT_EQ(parks.cf->getStatus(), 0); }
  std::string callee(const Insn& i) { return methodrefName(parks.cf, std::uint32_t(i.operand)); }
};

} // namespace

TEST_F(ParkFixture, EveryReturnAndTheExceptionPathReportTheEnd) {
  std::vector<Insn> untouched = decode(parks.method("parkNanos", "(JI)V"));
  instrumentLockSupport(ctx, parks.cf);
  EXPECT_EQ(decode(parks.method("parkNanos", "(JI)V")).size(), untouched.size());

  const struct {
    const char* name;
    const char* descriptor;
    int argument;  // aload_0 or aconst_null
    std::size_t returns;
  } cases[] = {{"parkNanos", "(Ljava/lang/Object;J)V", 42, 2},
               {"park", "(Ljava/lang/Object;)V", 42, 1},
               {"park", "()V", 1, 1}};
  for (const auto& c : cases) {
    tessaform::MethodInfo* m = parks.method(c.name, c.descriptor);
    std::vector<Insn> code = decode(m);
    ASSERT_GE(code.size(), 6u) << c.name;
    EXPECT_EQ(code[0].opcode, c.argument) << c.name;
    EXPECT_EQ(callee(code[1]), kEnter) << c.name;
    EXPECT_EQ(code[2].opcode, 0) << c.name;  // the placeholder
    std::size_t returns = 0;
    for (std::size_t i = 3; i < code.size(); ++i) {
      if (code[i].opcode != 177) continue;
      ++returns;
      EXPECT_EQ(code[i - 2].opcode, c.argument) << c.name << " " << i;
      EXPECT_EQ(callee(code[i - 1]), kExit) << c.name << " " << i;
    }
    EXPECT_EQ(returns, c.returns) << c.name;
    std::size_t n = code.size();
    EXPECT_EQ(code[n - 3].opcode, 1) << c.name;  // aconst_null: the handler's frame has no locals
    EXPECT_EQ(callee(code[n - 2]), kExit) << c.name;
    EXPECT_EQ(code[n - 1].opcode, 191) << c.name;
    tessaform::CodeAttribute* attr = codeOf(m);
    ASSERT_FALSE(attr->_exceptionTable.empty()) << c.name;
    for (const tessaform::ExceptionTableEntry* e : attr->_exceptionTable) {
      EXPECT_EQ(e->handler_pc, std::uint32_t(attr->getCodeLength() - 5)) << c.name;
      EXPECT_GE(e->start_pc, 4u) << c.name;  // the entry call is not covered
    }
    EXPECT_GE(attr->max_stack, 2u) << c.name;
  }
}

namespace {

const char* kAlloc = "com/mervolant/agent/AllocationCallee.__vyk_alloc (Ljava/lang/Object;)V";
const char* kArrayAlloc = "com/mervolant/agent/AllocationCallee.__vyk_array_alloc (Ljava/lang/Object;I)V";
const char* kCallAgent = "java/lang/String.mervolantCallAgent Z";
const char* kSuid = "com/mervolant/agent/InstrumentationCallee.__vyk_computeDefaultSUID (Ljava/lang/Class;)J";
const char* kUseSystem =
    "com/mervolant/agent/ClassLoaderCallee.__vyk_useSystemClassLoader (Ljava/lang/Object;Ljava/lang/String;)Z";
const char* kLoad =
    "com/mervolant/agent/ClassLoaderCallee.__vyk_loadClass (Ljava/lang/Object;Ljava/lang/String;)Ljava/lang/Class;";

struct Jdk {
  const char* label;
  const char* home;
};
const Jdk kJdks[] = {{"jdk17", MERVOLANT_JAVA_HOME}, {"jdk25", "/usr/lib/jvm/temurin-25-jdk-amd64"}};

// A class of a JDK's java.base, fully read; null bytes when the JDK is missing.
struct JdkClass {
  std::vector<std::uint8_t> bytes;
  tessaform::ClassFile* cf = nullptr;

  JdkClass(const Jdk& jdk, const std::string& name) {
    std::string dir = tessaform_test::ensureJdkCorpus(jdk.home, MERVOLANT_TEST_BUILD_DIR, jdk.label);
    if (dir.empty() || !tessaform_test::readWholeFile(dir + "/java.base/" + name + ".class", bytes)) return;
    cf = tessaform::ClassFile::create();
    tessaform::ByteCodeInput in{bytes.data(), 0, std::int32_t(bytes.size())};
    cf->read(in);
  }
  ~JdkClass() {
    if (cf != nullptr) tessaform::ClassFile::release(cf);
  }
  JdkClass(const JdkClass&) = delete;
  JdkClass& operator=(const JdkClass&) = delete;

  tessaform::MethodInfo* method(const char* name, const char* descriptor) const {
    for (tessaform::MethodInfo* m : cf->methods) {
      if (m->nameEquals(name) && m->descriptorEquals(descriptor)) return m;
    }
    return nullptr;
  }
};

// The code as opcodes, with the targets of getstatic and invokestatic named.
std::vector<std::string> shape(tessaform::ClassFile* cf, tessaform::MethodInfo* m) {
  std::vector<std::string> out;
  for (const Insn& i : decode(m)) {
    if (i.opcode == 184) {
      out.push_back("call " + methodrefName(cf, std::uint32_t(i.operand)));
    } else {
      out.push_back(std::to_string(i.opcode));
    }
  }
  return out;
}

std::string getstaticTarget(tessaform::ClassFile* cf, tessaform::MethodInfo* m) {
  tessaform::CodeAttribute* code = codeOf(m);
  if (code == nullptr || code->getCodeLength() < 3 || code->getCode()[0] != 178) return "";
  std::string ref = methodrefName(cf, std::uint32_t(code->getCode()[1] << 8 | code->getCode()[2]));
  return ref;
}

// The StackMapTable body of the code as bytes; empty without one.
std::vector<std::uint8_t> stackMap(tessaform::MethodInfo* m) {
  tessaform::AttributeInfo* table = codeOf(m)->findStackMapTable();
  if (table == nullptr) return {};
  return std::vector<std::uint8_t>(table->getBytes(), table->getBytes() + table->getAttributeLength());
}

template <class Table>
std::size_t entries(tessaform::CodeAttribute* code, const char* className) {
  auto* table = static_cast<Table*>(code->findAttribute(className));
  return table != nullptr ? table->_entries.size() : 0;
}

} // namespace

TEST(JdkClassHooks, ObjectConstructorGuardedAndUnguarded) {
  for (const Jdk& jdk : kJdks) {
    for (bool guarded : {true, false}) {
      JdkClass object(jdk, "java/lang/Object");
      if (object.cf == nullptr) GTEST_SKIP() << jdk.label << " missing";
      instrumentObjectConstructor(object.cf, guarded);
      tessaform::MethodInfo* init = object.method("<init>", "()V");
      tessaform::CodeAttribute* code = codeOf(init);
      std::vector<std::string> expected = {"42", std::string("call ") + kAlloc, "177"};
      if (guarded) {
        expected.insert(expected.begin(), {"178", "153"});
        EXPECT_EQ(getstaticTarget(object.cf, init), kCallAgent);
        EXPECT_EQ(code->getCode()[4] << 8 | code->getCode()[5], 7);  // ifeq +7 lands on the return at 10
        EXPECT_EQ(stackMap(init), (std::vector<std::uint8_t>{0, 1, 10}));
      } else {
        EXPECT_TRUE(stackMap(init).empty());
      }
      EXPECT_EQ(shape(object.cf, init), expected) << jdk.label;
      EXPECT_EQ(code->getCodeLength(), guarded ? 11 : 5);
      EXPECT_EQ(code->max_stack, 1u);
      EXPECT_EQ(code->max_locals, 1u);
      EXPECT_TRUE(code->_exceptionTable.empty());
      expectWritable(object.cf);
    }
  }
  // A class without Object's constructor is left alone.
  LoadedClass parks("ParkShapes");
  std::vector<Insn> before = decode(parks.method("park", "()V"));
  instrumentObjectConstructor(parks.cf, false);
  EXPECT_EQ(decode(parks.method("park", "()V")).size(), before.size());
  EXPECT_EQ(shape(parks.cf, parks.method("<init>", "()V")).size(), 3u);  // aload_0, invokespecial, return
}

TEST(JdkClassHooks, StringGetsItsFlagAndForwarder) {
  for (const Jdk& jdk : kJdks) {
    for (bool withForwarder : {true, false}) {
      JdkClass string(jdk, "java/lang/String");
      if (string.cf == nullptr) GTEST_SKIP() << jdk.label << " missing";
      std::size_t fields = string.cf->fields.size();
      std::size_t methods = string.cf->methods.size();
      EXPECT_EQ(instrumentStringClass(string.cf, withForwarder), withForwarder);
      ASSERT_EQ(string.cf->fields.size(), fields + 1);
      tessaform::FieldInfo* flag = string.cf->fields.back();
      EXPECT_TRUE(flag->nameEquals("mervolantCallAgent"));
      EXPECT_TRUE(flag->descriptorEquals("Z"));
      EXPECT_EQ(flag->access_flags, 0x88u);
      ASSERT_EQ(string.cf->methods.size(), methods + (withForwarder ? 1 : 0));
      if (withForwarder) {
        tessaform::MethodInfo* forwarder = string.cf->methods.back();
        EXPECT_TRUE(forwarder->nameEquals("__vyk_array_alloc"));
        EXPECT_TRUE(forwarder->descriptorEquals("(Ljava/lang/Object;I)V"));
        EXPECT_EQ(forwarder->access_flags, 0x1019u);
        EXPECT_EQ(shape(string.cf, forwarder),
                  (std::vector<std::string>{"178", "153", "42", "27", std::string("call ") + kArrayAlloc, "177"}));
        EXPECT_EQ(getstaticTarget(string.cf, forwarder), kCallAgent);
        tessaform::CodeAttribute* code = codeOf(forwarder);
        EXPECT_EQ(code->getCodeLength(), 12);
        EXPECT_EQ(code->getCode()[4] << 8 | code->getCode()[5], 8);  // ifeq +8 lands on the return at 11
        EXPECT_EQ(code->max_stack, 2u);
        EXPECT_EQ(code->max_locals, 2u);
        // The branch target has its frame.
        EXPECT_EQ(stackMap(forwarder), (std::vector<std::uint8_t>{0, 1, 11}));
      }
      expectWritable(string.cf);
    }
  }
}

TEST(JdkClassHooks, ComputeDefaultSuidIsReplacedWithItsTables) {
  for (const Jdk& jdk : kJdks) {
    JdkClass osc(jdk, "java/io/ObjectStreamClass");
    if (osc.cf == nullptr) GTEST_SKIP() << jdk.label << " missing";
    tessaform::MethodInfo* m = osc.method("computeDefaultSUID", "(Ljava/lang/Class;)J");
    ASSERT_NE(m, nullptr);
    tessaform::CodeAttribute* code = codeOf(m);
    ASSERT_FALSE(code->_exceptionTable.empty()) << jdk.label;  // the fixture shows something
    instrumentObjectStreamClass(osc.cf);
    EXPECT_EQ(shape(osc.cf, m), (std::vector<std::string>{"42", std::string("call ") + kSuid, "173"})) << jdk.label;
    EXPECT_EQ(code->max_stack, 2u);
    EXPECT_EQ(code->max_locals, 1u);
    EXPECT_TRUE(code->_exceptionTable.empty());
    EXPECT_EQ(code->findStackMapTable(), nullptr);
    EXPECT_EQ(entries<tessaform::LineNumberTableAttribute>(code, "LineNumberTableAttribute"), 0u);
    EXPECT_EQ(entries<tessaform::LocalVariableTableAttribute>(code, "LocalVariableTableAttribute"), 0u);
    EXPECT_EQ(entries<tessaform::LocalVariableTypeTableAttribute>(code, "LocalVariableTypeTableAttribute"), 0u);
    expectWritable(osc.cf);
  }
}

TEST(JdkClassHooks, ReplacedSuidBodyKeepsNoTableOfTheOldCode) {
  // Compiled with -g: the method carries every table the old code had.
  LoadedClass suid("SuidShapes");
  tessaform::MethodInfo* m = suid.method("computeDefaultSUID", "(Ljava/lang/Class;)J");
  tessaform::CodeAttribute* code = codeOf(m);
  ASSERT_GT(entries<tessaform::LocalVariableTableAttribute>(code, "LocalVariableTableAttribute"), 0u);
  ASSERT_GT(entries<tessaform::LocalVariableTypeTableAttribute>(code, "LocalVariableTypeTableAttribute"), 0u);
  ASSERT_GT(entries<tessaform::LineNumberTableAttribute>(code, "LineNumberTableAttribute"), 0u);
  ASSERT_FALSE(code->_exceptionTable.empty());
  ASSERT_NE(code->findStackMapTable(), nullptr);
  instrumentObjectStreamClass(suid.cf);
  EXPECT_EQ(code->getCodeLength(), 5);
  EXPECT_EQ(entries<tessaform::LocalVariableTableAttribute>(code, "LocalVariableTableAttribute"), 0u);
  EXPECT_EQ(entries<tessaform::LocalVariableTypeTableAttribute>(code, "LocalVariableTypeTableAttribute"), 0u);
  EXPECT_EQ(entries<tessaform::LineNumberTableAttribute>(code, "LineNumberTableAttribute"), 0u);
  EXPECT_TRUE(code->_exceptionTable.empty());
  EXPECT_EQ(code->findStackMapTable(), nullptr);
  expectWritable(suid.cf);

  // A class without the method is left alone.
  LoadedClass parks("ParkShapes");
  std::vector<Insn> before = decode(parks.method("park", "()V"));
  instrumentObjectStreamClass(parks.cf);
  EXPECT_EQ(decode(parks.method("park", "()V")).size(), before.size());
}

TEST(JdkClassHooks, ClassLoaderPrologueRunsOncePerCall) {
  LoadedClass loader("LoaderShapes");
  instrumentClassLoader(loader.cf);
  const std::vector<std::string> prologue = {"42", "43", std::string("call ") + kUseSystem, "153",
                                             "42", "43", std::string("call ") + kLoad,      "176"};
  for (const char* descriptor : {"(Ljava/lang/String;)Ljava/lang/Class;", "(Ljava/lang/String;Z)Ljava/lang/Class;"}) {
    tessaform::MethodInfo* m = loader.method("loadClass", descriptor);
    std::vector<std::string> code = shape(loader.cf, m);
    ASSERT_GT(code.size(), prologue.size() + 1) << descriptor;
    EXPECT_EQ(std::vector<std::string>(code.begin(), code.begin() + 8), prologue) << descriptor;
    EXPECT_EQ(code[8], "0") << descriptor;  // the placeholder, at offset 14
    tessaform::CodeAttribute* attr = codeOf(m);
    EXPECT_EQ(attr->getCode()[14], 0);
    EXPECT_EQ(attr->getCode()[6] << 8 | attr->getCode()[7], 9);  // ifeq +9 from offset 5 to 14
    EXPECT_GE(attr->max_stack, 2u);
    std::vector<std::uint8_t> frames = stackMap(m);
    ASSERT_GE(frames.size(), 3u) << descriptor;
    EXPECT_EQ(frames[2], 14) << descriptor;  // same_frame at the branch target
    // Every branch of the method's own code lands behind the prologue.
    tessaform::InstructionList* list = tessaform::readByteCode(attr->getCode(), attr->getCodeLength(), nullptr, 0);
    ASSERT_NE(list, nullptr);
    for (tessaform::AbstractInstruction* i : *list) {
      if (i->pc <= 14 || i->kind() != tessaform::InstructionKind::Branch) continue;
      EXPECT_GT(i->pc + static_cast<tessaform::BranchInstruction*>(i)->offset, 14) << descriptor << " " << i->pc;
    }
    tessaform::releaseInstructionList(list);
  }
  expectWritable(loader.cf);
  // A static loadClass belongs to no class loader.
  LoadedClass other("LoaderShapes$StaticLoadClass");
  std::vector<Insn> before = decode(other.method("loadClass"));
  instrumentClassLoader(other.cf);
  EXPECT_EQ(decode(other.method("loadClass")).size(), before.size());
}

TEST(JdkClassHooks, SynchronizerParksReportThemselves) {
  LoadedClass sync("SyncShapes");
  std::set<std::uint32_t> refs;
  findMethodrefs(&refs, sync.cf, "java/util/concurrent/locks/LockSupport", "park", nullptr);
  EXPECT_EQ(refs.size(), 2u);  // park(Object) and park()
  findMethodrefs(&refs, sync.cf, "java/util/concurrent/locks/LockSupport", "park", "()V");
  EXPECT_EQ(refs.size(), 2u);
  findMethodrefs(&refs, sync.cf, nullptr, "park", nullptr);
  findMethodrefs(&refs, sync.cf, "java/util/concurrent/locks/LockSupport", nullptr, nullptr);
  EXPECT_EQ(refs.size(), 2u);

  std::uint32_t awaitStack = codeOf(sync.method("await"))->max_stack;
  std::vector<Insn> staticBefore = decode(sync.method("parkStatic"));
  instrumentAbstractQueuedSynchronizer(sync.cf, "SyncShapes");
  const char* lockSupport = "java/util/concurrent/locks/LockSupport.";
  for (const char* name : {"await", "awaitNanos"}) {
    std::vector<std::string> code = shape(sync.cf, sync.method(name));
    std::size_t parks = 0;
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (code[i].rfind(std::string("call ") + lockSupport, 0) != 0) continue;
      ++parks;
      ASSERT_GE(i, 2u);
      ASSERT_LT(i + 2, code.size());
      EXPECT_EQ(code[i - 2], "42") << name;
      EXPECT_EQ(code[i - 1], std::string("call ") + kEnter) << name;
      EXPECT_EQ(code[i + 1], "42") << name;
      EXPECT_EQ(code[i + 2], std::string("call ") + kExit) << name;
    }
    EXPECT_EQ(parks, std::string(name) == "await" ? 1u : 2u) << name;
  }
  EXPECT_EQ(codeOf(sync.method("await"))->max_stack, awaitStack + 1);
  EXPECT_EQ(decode(sync.method("parkStatic")).size(), staticBefore.size());
  expectWritable(sync.cf);
}

TEST(JdkClassHooks, ThreadSleepIsWrappedWhereItIsNative) {
  FakeContext fake;
  InstrumentationContext& ctx = fake.ctx;
  ctx.options.nativeWrapping = true;
  for (const Jdk& jdk : kJdks) {
    JdkClass thread(jdk, "java/lang/Thread");
    if (thread.cf == nullptr) GTEST_SKIP() << jdk.label << " missing";
    tessaform::MethodInfo* sleep = thread.method("sleep", "(J)V");
    ASSERT_NE(sleep, nullptr);
    bool native = (sleep->access_flags & 0x100) != 0;
    std::size_t methods = thread.cf->methods.size();
    instrumentThreadClass(ctx, thread.cf, "java/lang/Thread");
    // JDK 17's sleep is native; JDK 25's is Java code and stays as it is.
    EXPECT_EQ(native, std::string(jdk.label) == "jdk17");
    EXPECT_EQ(thread.cf->methods.size(), methods + (native ? 1 : 0)) << jdk.label;
    EXPECT_EQ(thread.method("__vyk_nmp_sleep", "(J)V") != nullptr, native) << jdk.label;
    EXPECT_EQ(sleep->access_flags & 0x100, 0u);
    EXPECT_NE(codeOf(sleep), nullptr);
    expectWritable(thread.cf);
  }
}

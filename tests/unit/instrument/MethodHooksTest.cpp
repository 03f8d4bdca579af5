#include "instrument/MethodHooks.h"

#include <gtest/gtest.h>

#include "InstrumentTestSupport.h"
#include "core/StartupState.h"
#include "core/ClassNameRules.h"
#include "tessaformc/structures/ClassFile_tf.h"

using namespace mervolant;
using namespace instrument_test;

namespace {

const char* kArrayCallee = "com/mervolant/agent/AllocationCallee.__vyk_array_alloc (Ljava/lang/Object;I)V";
const char* kNetIO = "com/mervolant/agent/InstrumentationCallee.__vyk_netIOMethod (SS)V";

// Opcodes and sipush operands of the code, with invokestatic operands
// turned into callee names.
std::vector<std::string> shape(tessaform::ClassFile* cf, tessaform::MethodInfo* m) {
  std::vector<std::string> out;
  for (const Insn& i : decode(m)) {
    if (i.opcode == 184) {
      out.push_back("call " + methodrefName(cf, std::uint32_t(i.operand)));
    } else if (i.opcode == 17) {
      out.push_back("sipush " + std::to_string(i.operand));
    } else {
      out.push_back(std::to_string(i.opcode));
    }
  }
  return out;
}

std::vector<std::string> callsIn(tessaform::ClassFile* cf, tessaform::MethodInfo* m) {
  std::vector<std::string> out;
  for (const Insn& i : decode(m)) {
    if (i.opcode == 184 || i.opcode == 182) out.push_back(methodrefName(cf, std::uint32_t(i.operand)));
  }
  return out;
}

} // namespace

TEST(MethodHooks, NetIOTables) {
  const struct {
    const char* className;
    const char* name;
    const char* descriptor;
    bool match;
  } cases[] = {
      {"java/net/SocketInputStream", "read", "([BII)I", true},
      {"java/net/SocketInputStream", "read", "()I", false},
      {"sun/nio/ch/SelectorImpl", "select", "(J)I", true},
      {"sun/nio/ch/SelectorImpl", "select", "()I", false},
      {"sun/nio/ch/SocketChannelImpl", "write", "([Ljava/nio/ByteBuffer;II)J", true},
      {"org/apache/tomcat/jni/Socket", "anything", "(Z)V", true},
      {"java/net/SocketInputStream2", "read", "([BII)I", false},
      {"java.net.SocketInputStream", "read", "([BII)I", false},  // class files name classes with '/'
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isNetIOClassMethod(c.className, reinterpret_cast<const unsigned char*>(c.name), int(std::strlen(c.name)),
                                 reinterpret_cast<const unsigned char*>(c.descriptor), int(std::strlen(c.descriptor))),
              c.match)
        << c.className << "." << c.name << c.descriptor;
  }
  EXPECT_TRUE(isNetIOClass("org/apache/tomcat/jni/Poll"));
  EXPECT_TRUE(isNetIOClass("java/net/DatagramSocket"));
  EXPECT_FALSE(isNetIOClass("java/net/DatagramSocke"));
  EXPECT_FALSE(isNetIOClass("java/net/Socket"));
}

TEST(MethodHooks, ArrayAllocationsReportTheirDimensions) {
  LoadedClass shapes("HierarchyShapes");
  ASSERT_EQ(shapes.cf->getStatus(), 0);
  tessaform::MethodInfo* m = shapes.method("arrays");
  std::uint32_t maxStack = codeOf(m)->max_stack;
  instrumentArrayAllocations(shapes.cf, m, "com/mervolant/agent/AllocationCallee");
  std::vector<std::string> code = shape(shapes.cf, m);
  std::string call = std::string("call ") + kArrayCallee;
  // new int[5][3]: multianewarray of 2 dimensions; new String[4]: anewarray;
  // new long[n]: newarray.
  std::vector<std::vector<std::string>> expected = {{"197", "89", "sipush 2", call},
                                                    {"189", "89", "sipush 1", call},
                                                    {"188", "89", "sipush 1", call}};
  std::size_t found = 0;
  for (std::size_t i = 0; i < code.size() && found < expected.size(); ++i) {
    if (code[i] != expected[found][0]) continue;
    ASSERT_LE(i + 4, code.size());
    EXPECT_EQ(std::vector<std::string>(code.begin() + std::ptrdiff_t(i), code.begin() + std::ptrdiff_t(i + 4)),
              expected[found]);
    ++found;
  }
  EXPECT_EQ(found, 3u);
  EXPECT_EQ(code[0], "0");  // the placeholder
  EXPECT_EQ(codeOf(m)->max_stack, maxStack + 3);

  // A method without array allocations and a method without code stay as they were.
  tessaform::MethodInfo* run = shapes.method("run");
  std::vector<std::string> before = shape(shapes.cf, run);
  instrumentArrayAllocations(shapes.cf, run, "com/mervolant/agent/AllocationCallee");
  EXPECT_EQ(shape(shapes.cf, run), before);
}

TEST(MethodHooks, ArrayCalleeBeforeVmInitialisation) {
  bool java9 = gJava9Plus, live = gVmLive.load();
  gJava9Plus = true;
  gVmLive.store(false);
  // An earlier String transformation of this process may have noted one.
  const bool forwarder = arrayAllocationCallee() != nullptr;
  noteStringArrayForwarder(false);
  EXPECT_EQ(arrayAllocationCallee(), nullptr);  // String did not receive its forwarder
  noteStringArrayForwarder();
  EXPECT_STREQ(arrayAllocationCallee(), "java/lang/String");
  gVmLive.store(true);
  EXPECT_STREQ(arrayAllocationCallee(), "com/mervolant/agent/AllocationCallee");
  gJava9Plus = false;
  gVmLive.store(false);
  EXPECT_STREQ(arrayAllocationCallee(), "com/mervolant/agent/AllocationCallee");
  gJava9Plus = java9;
  gVmLive.store(live);
  noteStringArrayForwarder(forwarder);
}

TEST(MethodHooks, SleepReferencesAreSortedAndRedirected) {
  LoadedClass shapes("HierarchyShapes");
  ConstantIndexList thread, other, park;
  findSleepAndParkMethodrefs(shapes.cf, "HierarchyShapes", &thread, &other, &park);
  ASSERT_EQ(thread.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_TRUE(park.empty());
  EXPECT_EQ(methodrefName(shapes.cf, thread[0]), "java/lang/Thread.sleep (J)V");
  EXPECT_EQ(methodrefName(shapes.cf, other[0]), "HierarchyShapes$MyThread.sleep (J)V");
  ConstantIndexList none;
  findSleepAndParkMethodrefs(shapes.cf, "HierarchyShapes", nullptr, nullptr, &none);
  EXPECT_TRUE(none.empty());
  redirectSleepMethodrefs(thread, shapes.cf);
  EXPECT_EQ(callsIn(shapes.cf, shapes.method("sleeps")),
            (std::vector<std::string>{"com/mervolant/agent/LockManager.__vyk_sleep (J)V",
                                      "HierarchyShapes$MyThread.sleep (J)V"}));
}

TEST(MethodHooks, UnsafeParkReferences) {
  LoadedClass shapes("HierarchyShapes");
  std::uint32_t misc = addCalleeRef(shapes.cf, "sun/misc/Unsafe", "park", "(ZJ)V");
  std::uint32_t internal = addCalleeRef(shapes.cf, "jdk/internal/misc/Unsafe", "park", "(ZJ)V");
  addCalleeRef(shapes.cf, "jdk/internal/misc/Unsafe", "park", "(ZI)V");
  ConstantIndexList park;
  findSleepAndParkMethodrefs(shapes.cf, "some/App", nullptr, nullptr, &park);
  EXPECT_EQ(park, (ConstantIndexList{misc, internal}));
  park.clear();
  findSleepAndParkMethodrefs(shapes.cf, "sun/misc/Unsafe", nullptr, nullptr, &park);
  EXPECT_EQ(park, (ConstantIndexList{misc}));
}

TEST(MethodHooks, NetIOMethodsReportEntryAndExit) {
  FakeContext fake;
  InstrumentationContext& ctx = fake.ctx;
  LoadedClass socket("org/apache/tomcat/jni/Socket");
  ASSERT_EQ(socket.cf->getStatus(), 0);
  std::vector<std::string> constructor = shape(socket.cf, socket.method("<init>"));
  instrumentNetIOClass(ctx, socket.cf, false);
  EXPECT_EQ(shape(socket.cf, socket.method("<init>")), constructor);
  std::string call = std::string("call ") + kNetIO;
  for (const char* name : {"send", "poll"}) {
    std::vector<std::string> code = shape(socket.cf, socket.method(name));
    ASSERT_GE(code.size(), 7u) << name;
    EXPECT_EQ(std::vector<std::string>(code.begin(), code.begin() + 7),
              (std::vector<std::string>{"sipush 1", "sipush 0", "0", "0", "0", call, "0"}))
        << name;
    // Before the return and in the catch-all handler: sipush 0, sipush 0, the call.
    std::size_t exits = 0;
    for (std::size_t i = 2; i < code.size(); ++i) {
      if (code[i] == call && code[i - 1] == "sipush 0" && code[i - 2] == "sipush 0") ++exits;
    }
    EXPECT_EQ(exits, 2u) << name;
    EXPECT_EQ(code.back(), "191") << name;
    EXPECT_EQ(codeOf(socket.method(name))->_exceptionTable.size(), 1u) << name;
  }
}

TEST(MethodHooks, NetIONativesAreWrappedOnlyAsAtTheFirstLoad) {
  for (bool redefine : {true, false}) {
    FakeContext fake;
    fake.ctx.options.nativeWrapping = true;
    LoadedClass socket("org/apache/tomcat/jni/Socket");
    std::size_t methods = socket.cf->methods.size();
    instrumentNetIOClass(fake.ctx, socket.cf, redefine);
    // A retransformation may not add the prefixed twin the first load lacked.
    EXPECT_EQ(socket.cf->methods.size(), methods + (redefine ? 0 : 1)) << redefine;
    EXPECT_EQ(socket.method("__vyk_nmp_recv") != nullptr, !redefine);
    EXPECT_EQ(codeOf(socket.method("recv")) != nullptr, !redefine);
  }
}

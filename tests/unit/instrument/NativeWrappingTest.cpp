#include "instrument/NativeWrapping.h"

#include <gtest/gtest.h>

#include "InstrumentTestSupport.h"
#include "tessaformc/structures/SimpleAttributes_tf.h"

using namespace mervolant;
using namespace instrument_test;

namespace {

struct NativeFixture : ShapesFixture {
  void SetUp() override {
    ShapesFixture::SetUp();
    ctx.options.nativeWrapping = true;
  }
};

TEST_F(NativeFixture, WrapperCodeByKindOfNative) {
  struct Case {
    const char* name;
    std::vector<int> opcodes;
    std::uint32_t size;
  } cases[] = {
      {"nanoTime", {184, 173}, 2},
      {"write", {25, 25, 21, 21, 183, 177}, 4},
      {"priv", {25, 183, 177}, 1},
      {"noArgs", {184, 174}, 1},
      {"withDouble", {24, 184, 174}, 2},
      {"withLong", {25, 22, 25, 183, 176}, 4},
  };
  for (const Case& c : cases) {
    tessaform::MethodInfo* m = shapes.method(c.name);
    std::uint32_t flags = m->access_flags;
    tessaform::CodeAttribute* code = wrapNativeMethod(ctx, "CpuShapes", shapes.cf, m, false);
    ASSERT_NE(code, nullptr) << c.name;
    EXPECT_EQ(m->access_flags, flags & ~0x100u) << c.name;
    std::vector<int> ops;
    for (const Insn& i : decode(m)) ops.push_back(i.opcode);
    EXPECT_EQ(ops, c.opcodes) << c.name;
    EXPECT_EQ(code->max_stack, c.size) << c.name;
    EXPECT_EQ(code->max_locals, c.size) << c.name;
    std::string prefixed = std::string("__vyk_nmp_") + c.name;
    tessaform::MethodInfo* native = shapes.method(prefixed.c_str());
    ASSERT_NE(native, nullptr) << c.name;
    EXPECT_EQ(native->access_flags, flags) << c.name;
    // The call goes to the class's own prefixed native.
    std::vector<Insn> code2 = decode(m);
    EXPECT_EQ(methodrefName(shapes.cf, std::uint32_t(code2[code2.size() - 2].operand)).rfind("CpuShapes." + prefixed, 0),
              0u)
        << c.name;
  }
  // The exceptions of write go to the native half too.
  auto* copied = static_cast<tessaform::ExceptionsAttribute*>(
      shapes.method("__vyk_nmp_write")->findAttribute("ExceptionsAttribute"));
  ASSERT_NE(copied, nullptr);
  EXPECT_EQ(copied->_exceptionIndexTable.size(), 1u);
  EXPECT_NE(shapes.method("write")->findAttribute("ExceptionsAttribute"), nullptr);
}

TEST_F(NativeFixture, MarkedOnlyOnCommitAndRewrappedOnlyWhenMarked) {
  ASSERT_NE(wrapNativeMethod(ctx, "CpuShapes", shapes.cf, shapes.method("nanoTime"), false), nullptr);
  FakeMethod* nano = records.find("CpuShapes", "nanoTime", "()J");
  ASSERT_NE(nano, nullptr);
  EXPECT_FALSE(nano->wrapped);
  marks.commit(records);
  EXPECT_TRUE(nano->wrapped);

  // A redefinition wraps exactly the natives marked before.
  LoadedClass again{"CpuShapes"};
  EXPECT_NE(wrapNativeMethod(ctx, "CpuShapes", again.cf, again.method("nanoTime"), true), nullptr);
  EXPECT_EQ(wrapNativeMethod(ctx, "CpuShapes", again.cf, again.method("noArgs"), true), nullptr);
  EXPECT_NE(again.method("noArgs")->access_flags & 0x100u, 0u);
  EXPECT_EQ(again.method("__vyk_nmp_noArgs"), nullptr);
}

TEST_F(NativeFixture, NothingIsWrappedWithoutWrappingOrForPrefixedHalves) {
  ctx.options.nativeWrapping = false;
  EXPECT_EQ(wrapNativeMethod(ctx, "CpuShapes", shapes.cf, shapes.method("nanoTime"), false), nullptr);
  ctx.options.nativeWrapping = true;
  ASSERT_NE(wrapNativeMethod(ctx, "CpuShapes", shapes.cf, shapes.method("nanoTime"), false), nullptr);
  std::size_t methods = shapes.cf->methods.size();
  EXPECT_EQ(wrapNativeMethod(ctx, "CpuShapes", shapes.cf, shapes.method("__vyk_nmp_nanoTime"), false), nullptr);
  EXPECT_EQ(shapes.cf->methods.size(), methods);
  // Natives of java/lang/invoke are signature-polymorphic: never wrapped.
  EXPECT_EQ(wrapNativeMethod(ctx, "java/lang/invoke/MethodHandle", shapes.cf, shapes.method("noArgs"), false),
            nullptr);
}

TEST(NativeOpcodes, LoadAndReturnTables) {
  std::int32_t slots = 0;
  EXPECT_EQ(getLoadOpcode('Z', &slots), 21);
  EXPECT_EQ(getLoadOpcode('J', &slots), 22);
  EXPECT_EQ(getLoadOpcode('F', &slots), 23);
  EXPECT_EQ(getLoadOpcode('D', &slots), 24);
  EXPECT_EQ(getLoadOpcode('L', &slots), 25);
  EXPECT_EQ(slots, 7);
  EXPECT_EQ(getLoadOpcode('V', &slots), -1);
  EXPECT_EQ(getLoadOpcode('X', &slots), -1);
  std::int32_t stack = -1;
  EXPECT_EQ(getReturnOpcode('V', &stack), 177);
  EXPECT_EQ(stack, 0);
  EXPECT_EQ(getReturnOpcode('D', &stack), 175);
  EXPECT_EQ(stack, 2);
  EXPECT_EQ(getReturnOpcode('?', nullptr), -1);
}

} // namespace

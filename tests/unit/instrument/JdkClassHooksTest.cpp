#include "instrument/JdkClassHooks.h"

#include <gtest/gtest.h>

#include "InstrumentTestSupport.h"
#include "tessaformc/structures/ClassFile_tf.h"

using namespace mervolant;
using namespace instrument_test;

namespace {

const char* kEnter = "com/mervolant/agent/LockManager.__vyk_parkEnter (Ljava/lang/Object;)V";
const char* kExit = "com/mervolant/agent/LockManager.__vyk_parkExit (Ljava/lang/Object;)V";

struct ParkFixture : ::testing::Test {
  FakeRecords records;
  PendingMethodMarks marks;
  InstrumentationContext ctx;
  LoadedClass parks{"ParkShapes"};

  void SetUp() override {
    ctx.records = &records;
    ctx.marks = &marks;
    ASSERT_EQ(parks.cf->getStatus(), 0);
  }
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

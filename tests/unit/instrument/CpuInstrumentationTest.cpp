#include "instrument/CpuInstrumentation.h"

#include <gtest/gtest.h>

#include "InstrumentTestSupport.h"
#include "tessaformc/bytecode/BranchInstruction_tf.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"

using namespace mervolant;
using namespace instrument_test;

namespace {

struct CpuFixture : ShapesFixture {
  void instrument() {
    instrumentClassForCpu(ctx, "CpuShapes", true, false, nullptr, nullptr, nullptr, shapes.cf, false);
  }
  std::string callee(const Insn& i) { return methodrefName(shapes.cf, std::uint32_t(i.operand)); }
  FakeMethod* record(const char* name) {
    for (auto& m : records.methods) {
      if (m.second->className == "CpuShapes" && m.second->name == name) return m.second.get();
    }
    return nullptr;
  }
};

const char* kEnter = "com/mervolant/agent/InstrumentationCallee.__vyk_enterMethod (SSS)V";
const char* kExit = "com/mervolant/agent/InstrumentationCallee.__vyk_exitMethod (SS)V";

TEST_F(CpuFixture, ReturnOnlyMethodGetsEntryExitAndCatchAll) {
  std::uint32_t maxStack = codeOf(shapes.method("one"))->max_stack;
  instrument();
  FakeMethod* one = record("one");
  ASSERT_NE(one, nullptr);
  std::int32_t lo = std::int32_t(one->id & 0xFFFF), hi = std::int32_t(one->id >> 16);
  std::vector<Insn> code = decode(shapes.method("one"));
  ASSERT_EQ(code.size(), 14u);
  std::vector<std::pair<int, int>> expected = {{17, lo}, {17, hi}, {17, -1}, {184, 0}, {0, 0}, {4, 0}, {17, lo},
                                               {17, hi}, {184, 0}, {172, 0}, {17, lo}, {17, hi}, {184, 0}, {191, 0}};
  for (std::size_t i = 0; i < code.size(); ++i) {
    EXPECT_EQ(code[i].opcode, expected[i].first) << i;
    if (expected[i].first == 17) {
      EXPECT_EQ(code[i].operand, expected[i].second) << i;
    }
  }
  EXPECT_EQ(callee(code[3]), kEnter);
  EXPECT_EQ(callee(code[8]), kExit);
  EXPECT_EQ(callee(code[12]), kExit);
  tessaform::CodeAttribute* c = codeOf(shapes.method("one"));
  EXPECT_EQ(c->max_stack, maxStack + 3);
  ASSERT_EQ(c->_exceptionTable.size(), 1u);
  const tessaform::ExceptionTableEntry* e = c->_exceptionTable[0];
  EXPECT_EQ(e->start_pc, 12u);
  EXPECT_EQ(e->end_pc, 24u);
  EXPECT_EQ(e->handler_pc, 24u);
  EXPECT_TRUE(shapes.cf->getClassNameUtf8(e->catch_type)->equalsText("java/lang/Throwable", 19));
  // The flags reach the record only when the class was written.
  EXPECT_EQ(one->flags, 0);
  marks.commit(records);
  EXPECT_EQ(one->flags, 1);
}

TEST_F(CpuFixture, BranchToFirstInstructionSkipsTheEntryCall) {
  instrument();
  std::vector<Insn> code = decode(shapes.method("loop", "(I)I"));
  int enters = 0;
  for (const Insn& i : code) enters += i.opcode == 184 && callee(i) == kEnter;
  EXPECT_EQ(enters, 1);
  // The loop's backward branch (ifgt) lands on the placeholder at 12.
  tessaform::CodeAttribute* c = codeOf(shapes.method("loop", "(I)I"));
  tessaform::InstructionList* list = tessaform::readByteCode(c->getCode(), c->getCodeLength(), nullptr, 0);
  ASSERT_NE(list, nullptr);
  bool found = false;
  for (tessaform::AbstractInstruction* i : *list) {
    if (i->opcode == 157) {
      EXPECT_GE(i->pc + static_cast<tessaform::BranchInstruction*>(i)->offset, 12);
      found = true;
    }
  }
  tessaform::releaseInstructionList(list);
  EXPECT_TRUE(found);
}

TEST_F(CpuFixture, ConstructorsAndCallSites) {
  records.filteredClasses.insert("java.lang.String");
  instrument();
  // The constructor itself reports nothing; its call of Object.<init> is not wrapped.
  for (const Insn& i : decode(shapes.method("<init>"))) {
    if (i.opcode == 184) {
      ADD_FAILURE() << callee(i);
    }
  }
  std::vector<std::string> calls;
  for (const Insn& i : decode(shapes.method("calls"))) {
    if (i.opcode >= 182 && i.opcode <= 184) calls.push_back(callee(i));
  }
  std::vector<std::string> expected = {
      kEnter,
      "com/mervolant/agent/InstrumentationCallee.__vyk_filter_enterMethod (SSS)V",
      "java/lang/String.length ()I",
      "com/mervolant/agent/InstrumentationCallee.__vyk_filter_exitMethod (SS)V",
      "com/mervolant/agent/InstrumentationCallee.__vyk_enterConstructor (SSS)V",
      "java/lang/StringBuilder.<init> ()V",
      kExit,
      "java/lang/StringBuilder.length ()I",
      kExit,
      kExit,
  };
  EXPECT_EQ(calls, expected);
  FakeMethod* length = records.find("java.lang.String", "length", "()I");
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length->callers.count("CpuShapes"), 1u);
  EXPECT_NE(records.find("java.lang.StringBuilder", "<init>", "()V"), nullptr);
}

TEST_F(CpuFixture, HandlersLambdasAndEmptyFinalizer) {
  std::vector<Insn> finalizeBefore = decode(shapes.method("finalize"));
  instrument();
  bool handlerCall = false;
  for (const Insn& i : decode(shapes.method("handler"))) {
    handlerCall |= i.opcode == 184 &&
                   callee(i) == "com/mervolant/agent/InstrumentationCallee.__vyk_exceptionHandlerMethod (SS)V";
  }
  EXPECT_TRUE(handlerCall);
  EXPECT_EQ(records.classOf("CpuShapes")->lambdaBase, 0);
  // An empty finalize()V tells the JVM that there is no finalizer: it stays.
  EXPECT_EQ(decode(shapes.method("finalize")).size(), finalizeBefore.size());
}

TEST_F(CpuFixture, LineNumbersGoToFilteredCallsAndHints) {
  ctx.options.lineNumbers = true;
  records.filteredClasses.insert("java.lang.String");
  instrument();
  std::vector<Insn> code = decode(shapes.method("calls"));
  int line = -1;
  int hints = 0;
  for (std::size_t i = 0; i + 1 < code.size(); ++i) {
    std::string name = code[i].opcode == 184 ? callee(code[i]) : "";
    if (name.find("__vyk_filter_enterMethod") != std::string::npos) line = code[i - 1].operand;
    if (name.find("__vyk_linenumber_hint") != std::string::npos) ++hints;
  }
  EXPECT_EQ(line, 21);  // the source line of calls()'s body
  EXPECT_GE(hints, 1);  // StringBuilder.length is an included method: a hint only
  EXPECT_EQ(callee(code[3]), "com/mervolant/agent/InstrumentationCallee.__vyk_enterMethodLn (SSS)V");
}

TEST_F(CpuFixture, InstrumentedClassIsWrittenAndReadBack) {
  ctx.options.nativeWrapping = true;
  instrument();
  expectWritable(shapes.cf);
  // nanoTime became a wrapper whose code was instrumented like any method.
  std::vector<Insn> wrapper = decode(shapes.method("nanoTime"));
  ASSERT_FALSE(wrapper.empty());
  EXPECT_EQ(callee(wrapper[3]), kEnter);
}

// Calls of java.util and java.io methods are recorded at the call site, so
// that the corpus runs also take the call-site wrappers.
struct CorpusRecords : FakeRecords {
  bool isProfiledMethod(const char* className, const char*, int, const char*, int, bool* skip) override {
    if (skip != nullptr) *skip = false;
    return std::strncmp(className, "java.util.", 10) == 0 || std::strncmp(className, "java.io.", 8) == 0;
  }
};

// CPU instrumentation of a whole class into its written bytes, the code
// changed on the bytes or through the decoded list; the flags of the
// records (in registry order) after the class was written.
struct CpuRun {
  std::vector<std::uint8_t> written;
  std::vector<std::uint8_t> flags;
};

// A fresh registry, marks and context, the code changed on its bytes or through the decoded list.
struct CpuSetup {
  CorpusRecords records;
  PendingMethodMarks marks;
  InstrumentationContext ctx;
  CpuSetup(bool decodeCode, bool lineNumbers) {
    ctx.records = &records;
    ctx.marks = &marks;
    ctx.options.decodeCode = decodeCode;
    ctx.options.lineNumbers = lineNumbers;
  }
};

CpuRun instrumentCorpusClass(const std::vector<std::uint8_t>& bytes, bool decodeCode, bool lineNumbers) {
  CpuRun run;
  CpuSetup setup(decodeCode, lineNumbers);
  InstrumentationContext& ctx = setup.ctx;
  tessaform::ClassFile* cf = tessaform::ClassFile::create();
  tessaform::ByteCodeInput in{bytes.data(), 0, std::int32_t(bytes.size())};
  cf->read(in);
  if (cf->getStatus() == 0) {
    instrumentClassForCpu(ctx, "Corpus", true, false, nullptr, nullptr, nullptr, cf, false);
    std::uint8_t* out = nullptr;
    std::int32_t n = tessaform::writeClassFile(&out, cf);
    if (out != nullptr) run.written.assign(out, out + n);
    std::free(out);
    setup.marks.commit(setup.records);
    for (auto& m : setup.records.methods) run.flags.push_back(m.second->flags);
  }
  tessaform::ClassFile::release(cf);
  return run;
}

// Every class of the JDK and of the jars in /usr/share/java gets the same instrumented bytes and the same method
// flags whether its code is changed on the bytes or through the decoded
// instructions, with and without line numbers; and the classes change.
TEST(CpuCorpus, InstrumentationOnBytesWritesWhatTheListWrites) {
  std::string dir = tessaform_test::ensureJdkCorpus(MERVOLANT_JAVA_HOME, MERVOLANT_TEST_BUILD_DIR, "jdk17");
  std::vector<std::string> files = tessaform_test::listClassFiles(dir, false);
  if (files.empty()) GTEST_SKIP() << "no JDK corpus";
#ifdef __SANITIZE_ADDRESS__
  const std::size_t stride = 32;  // the whole corpus takes too long under the sanitizers
#else
  const std::size_t stride = 1;
#endif
  long compared = 0;
  long changed = 0;
  long differing = 0;
  std::size_t seen = 0;
  auto compare = [&](const std::vector<std::uint8_t>& bytes, const std::string& name) {
    if (seen++ % stride != 0) return;
    bool lineNumbers = seen % 2 == 0;
    CpuRun onBytes = instrumentCorpusClass(bytes, false, lineNumbers);
    CpuRun onList = instrumentCorpusClass(bytes, true, lineNumbers);
    ++compared;
    changed += !onBytes.written.empty() && onBytes.written != bytes;
    if ((onBytes.written != onList.written || onBytes.flags != onList.flags) && ++differing <= 10) {
      ADD_FAILURE() << name;
    }
  };
  EXPECT_TRUE(tessaform_test::forEachCorpusClass(files, compare));
  EXPECT_EQ(differing, 0);
  EXPECT_GT(changed, compared * 9 / 10);
}

// Code that nothing reaches (behind a goto, behind a switch) is left out of
// the catch-all entries, on both paths of changing the code.
TEST(CpuDeadCode, CatchAllCoversOnlyReachableCode) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> code;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  };
  const Case cases[] = {
      // goto 4; nop; iconst_1; ireturn
      {"goto", {0xa7, 0x00, 0x04, 0x00, 0x04, 0xac}, {{12, 16}, {17, 28}}},
      // iconst_0; tableswitch (default and case 0 to 21); nop; iconst_1; ireturn
      {"tableswitch",
       {0x03, 0xaa, 0, 0, 0, 0, 0, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0x00, 0x04, 0xac},
       {{12, 32}, {33, 44}}},
      // iconst_0; lookupswitch (default and the pair of 7 to 13); nop; iconst_1; ireturn
      {"lookupswitch", {0x03, 0xab, 0, 0, 0, 0, 0, 20, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 20, 0x00, 0x04, 0xac},
       {{12, 32}, {33, 44}}},
  };
  for (const Case& c : cases) {
    for (bool decodeCode : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (decodeCode ? " list" : " bytes"));
      CpuSetup setup(decodeCode, false);
      LoadedClass shapes{"CpuShapes"};
      tessaform::CodeAttribute* code = codeOf(shapes.method("one"));
      auto* bytes = static_cast<std::uint8_t*>(std::malloc(c.code.size()));
      std::memcpy(bytes, c.code.data(), c.code.size());
      code->setCode(bytes, std::int32_t(c.code.size()));
      instrumentClassForCpu(setup.ctx, "CpuShapes", true, false, nullptr, nullptr, nullptr, shapes.cf, false);
      std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
      for (const tessaform::ExceptionTableEntry* e : code->_exceptionTable) {
        EXPECT_EQ(e->handler_pc, std::uint32_t(code->getCodeLength() - 10));
        entries.emplace_back(e->start_pc, e->end_pc);
      }
      EXPECT_EQ(entries, c.entries);
    }
  }
}

TEST(ReachableRanges, CodeBehindAnUnconditionalGotoIsNotCovered) {
  // 0: goto 4; 3: nop (never reached); 4: return
  tessaform::InstructionList list;
  auto* jump = tessaform::BranchInstruction::createForOpcode(167);
  jump->offset = 4;
  list.push_back(jump);
  list.push_back(tessaform::SimpleInstruction::create(0));
  list.push_back(tessaform::SimpleInstruction::create(177));
  std::vector<std::pair<std::int32_t, std::int32_t>> ranges;
  ASSERT_TRUE(findReachableRanges(&ranges, list, {}));
  std::vector<std::pair<std::int32_t, std::int32_t>> expected = {{0, 3}, {4, 5}};
  EXPECT_EQ(ranges, expected);
  // A branch into the middle of an instruction is no code to analyse.
  jump->offset = 2;
  EXPECT_FALSE(findReachableRanges(&ranges, list, {}));
  for (auto* i : list) i->release();
}

} // namespace

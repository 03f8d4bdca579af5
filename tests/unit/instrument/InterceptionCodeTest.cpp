// Interception code judged by the embedded JVM: the fixture's methods are
// intercepted, the class is defined with the verifier on and run, and a
// recording callee tells what each call passed.

#include "instrument/InterceptionCode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "InstrumentTestSupport.h"
#include "support/EmbeddedJvm.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/ImmediateByteInstruction_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"

using namespace mervolant;
using namespace instrument_test;

namespace {

constexpr const char* kRecorder = "com/mervolant/test/RecordingCallee";
constexpr std::uint32_t kFlagsNone = 0;

struct Record {
  std::int32_t id;
  std::uint32_t flags;
  const char* calleeMethod;  // null: generic
  std::vector<std::int32_t> enter;
  bool enterAll;
  std::vector<std::int32_t> exit;
  bool exitAll;

  Interception make() const {
    return Interception(id, flags, nullptr, calleeMethod != nullptr ? kRecorder : nullptr, calleeMethod,
                        enterAll ? nullptr : (enter.empty() ? kEmpty : enter.data()), std::int32_t(enter.size()),
                        exitAll ? nullptr : (exit.empty() ? kEmpty : exit.data()), std::int32_t(exit.size()), nullptr);
  }
  static constexpr std::int32_t kEmpty[1] = {0};
};

Record generic(std::int32_t id, std::uint32_t flags = kFlagsNone) { return Record{id, flags, nullptr, {}, true, {}, true}; }

class InterceptionCode : public test::JvmTest {
protected:
  FakeRecords records;
  PendingMethodMarks marks;
  InstrumentationContext ctx;
  LoadedClass shapes{"InterceptShapes"};
  InterceptionCalleeMap callees;
  InterceptionConstants constants;
  jclass defined = nullptr;
  jclass recorder = nullptr;

  void SetUp() override {
    test::JvmTest::SetUp();
    ctx.records = &records;
    ctx.marks = &marks;
    ASSERT_EQ(shapes.cf->getStatus(), 0);
    recorder = findClass(kRecorder);
    take();
  }

  std::int32_t intercept(const char* method, const char* descriptor, const Record& r) {
    tessaform::MethodInfo* m = shapes.method(method, descriptor);
    EXPECT_NE(m, nullptr) << method;
    if (m == nullptr) return -1;
    Interception record = r.make();
    return instrumentMethodForInterception(ctx, codeOf(m), shapes.cf, m, callees, constants, kRecorder, record);
  }

  // Writes the class and defines it in a loader of its own.
  void define() {
    std::uint8_t* bytes = nullptr;
    std::int32_t n = tessaform::writeClassFile(&bytes, shapes.cf);
    ASSERT_GT(n, 0);
    jclass loaderClass = findClass("java/net/URLClassLoader");
    jclass urlClass = findClass("java/net/URL");
    jmethodID init = env()->GetMethodID(loaderClass, "<init>", "([Ljava/net/URL;)V");
    jobject loader = env()->NewObject(loaderClass, init, env()->NewObjectArray(0, urlClass, nullptr));
    ASSERT_NE(loader, nullptr);
    defined = env()->DefineClass("InterceptShapes", loader, reinterpret_cast<const jbyte*>(bytes), n);
    std::free(bytes);
    if (env()->ExceptionCheck()) {
      env()->ExceptionDescribe();
      env()->ExceptionClear();
    }
    ASSERT_NE(defined, nullptr);
  }

  jmethodID method(const char* name, const char* descriptor) {
    jmethodID id = env()->GetStaticMethodID(defined, name, descriptor);
    EXPECT_NE(id, nullptr) << name;
    if (env()->ExceptionCheck()) {
      env()->ExceptionDescribe();
      env()->ExceptionClear();
    }
    return id;
  }

  std::string take() {
    jmethodID m = env()->GetStaticMethodID(recorder, "take", "()Ljava/lang/String;");
    auto s = static_cast<jstring>(env()->CallStaticObjectMethod(recorder, m));
    const char* chars = env()->GetStringUTFChars(s, nullptr);
    std::string out(chars);
    env()->ReleaseStringUTFChars(s, chars);
    return out;
  }
};

TEST_F(InterceptionCode, GenericCallsCarryArgumentsReturnValuesAndTheSameException) {
  ASSERT_EQ(intercept("twice", "(J)J", generic(5)), 0);
  ASSERT_EQ(intercept("early", "(I)I", generic(6)), 0);
  ASSERT_EQ(intercept("thrower", "(I)V", generic(7)), 0);
  ASSERT_EQ(intercept("half", "(DZ)D", generic(8, INTERCEPT_NO_RETURN_VALUE)), 0);
  Record noArgs = generic(9);
  noArgs.enterAll = false;  // present and empty: null for the parameters
  ASSERT_EQ(intercept("name", "(Ljava/lang/Object;)Ljava/lang/String;", noArgs), 0);
  ASSERT_EQ(intercept("<init>", "(I)V", generic(10)), 0);
  define();

  EXPECT_EQ(env()->CallStaticLongMethod(defined, method("twice", "(J)J"), jlong(21)), 42);
  EXPECT_EQ(take(),
            "enter 5 InterceptShapes InterceptShapes.twice(J)J null [21:Long]\n"
            "exit 5 twice 42:Long\n");
  // Every return runs the exit code; the loop's branch back does not re-enter.
  EXPECT_EQ(env()->CallStaticIntMethod(defined, method("early", "(I)I"), jint(-4)), -1);
  EXPECT_EQ(env()->CallStaticIntMethod(defined, method("early", "(I)I"), jint(4)), 7);
  EXPECT_EQ(take(),
            "enter 6 InterceptShapes InterceptShapes.early(I)I null [-4:Integer]\n"
            "exit 6 early -1:Integer\n"
            "enter 6 InterceptShapes InterceptShapes.early(I)I null [4:Integer]\n"
            "exit 6 early 7:Integer\n");
  env()->CallStaticVoidMethod(defined, method("thrower", "(I)V"), jint(3));
  jthrowable thrown = env()->ExceptionOccurred();
  ASSERT_NE(thrown, nullptr);
  env()->ExceptionClear();
  jfieldID last = env()->GetStaticFieldID(recorder, "lastThrown", "Ljava/lang/Throwable;");
  EXPECT_TRUE(env()->IsSameObject(thrown, env()->GetStaticObjectField(recorder, last)));
  env()->CallStaticVoidMethod(defined, method("thrower", "(I)V"), jint(0));
  EXPECT_EQ(take(),
            "enter 7 InterceptShapes InterceptShapes.thrower(I)V null [3:Integer]\n"
            "exception 7 thrower x3\n"
            "enter 7 InterceptShapes InterceptShapes.thrower(I)V null [0:Integer]\n"
            "exit 7 thrower null\n");
  EXPECT_DOUBLE_EQ(env()->CallStaticDoubleMethod(defined, method("half", "(DZ)D"), 3.0, JNI_TRUE), 1.5);
  env()->CallStaticObjectMethod(defined, method("name", "(Ljava/lang/Object;)Ljava/lang/String;"), defined);
  EXPECT_EQ(take(),
            "enter 8 InterceptShapes InterceptShapes.half(DZ)D null [3.0:Double,true:Boolean]\n"
            "exit 8 half null\n"
            "enter 9 InterceptShapes InterceptShapes.name(Ljava/lang/Object;)Ljava/lang/String; null null\n"
            "exit 9 name class InterceptShapes:String\n");
  // A constructor's enter passes null for this; it gets no handler.
  jmethodID init = env()->GetMethodID(defined, "<init>", "(I)V");
  ASSERT_NE(env()->NewObject(defined, init, jint(3)), nullptr);
  EXPECT_EQ(take(),
            "enter 10 InterceptShapes InterceptShapes.<init>(I)V null [3:Integer]\n"
            "exit 10 <init> null\n");
  tessaform::CodeAttribute* ctor = codeOf(shapes.method("<init>", "(I)V"));
  EXPECT_TRUE(ctor->_exceptionTable.empty());
}

TEST_F(InterceptionCode, DirectCalleesGetDescriptorsOfTheirOwnPerOverload) {
  Record add{11, INTERCEPT_PASS_THIS, "add", {1}, false, {0}, false};
  ASSERT_EQ(intercept("add", "(ILjava/lang/String;)I", add), 0);
  Record twice{12, kFlagsNone, "twice", {0}, false, {0}, false};
  ASSERT_EQ(intercept("twice", "(J)J", twice), 0);
  Record any{13, kFlagsNone, "any", {}, true, {}, true};
  ASSERT_EQ(intercept("early", "(I)I", any), 0);
  ASSERT_EQ(intercept("half", "(DZ)D", any), 0);
  Record longs{14, INTERCEPT_NO_EXIT | INTERCEPT_NO_HANDLER, "longs", {0, 1, 2, 3, 4, 5, 6, 7}, false, {}, false};
  std::uint32_t before = codeOf(shapes.method("longs"))->max_stack;
  ASSERT_EQ(intercept("longs", "(JJJJJJJJ)J", longs), 0);
  // Class, null and eight longs are on the stack at the call.
  EXPECT_GE(codeOf(shapes.method("longs"))->max_stack, 18u);
  EXPECT_LT(before, 18u);
  Record thrower{15, INTERCEPT_NO_ENTER | INTERCEPT_HANDLER_CALLS_EXIT, "thrower", {}, false, {}, false};
  ASSERT_EQ(intercept("thrower", "(I)V", thrower), 0);
  define();

  jmethodID init = env()->GetMethodID(defined, "<init>", "(I)V");
  jobject shapesObject = env()->NewObject(defined, init, jint(100));
  jmethodID addMethod = env()->GetMethodID(defined, "add", "(ILjava/lang/String;)I");
  EXPECT_EQ(env()->CallIntMethod(shapesObject, addMethod, jint(2), env()->NewStringUTF("abc")), 105);
  EXPECT_EQ(env()->CallStaticLongMethod(defined, method("twice", "(J)J"), jlong(1) << 40), jlong(1) << 41);
  EXPECT_EQ(env()->CallStaticIntMethod(defined, method("early", "(I)I"), jint(1)), 4);
  EXPECT_DOUBLE_EQ(env()->CallStaticDoubleMethod(defined, method("half", "(DZ)D"), 5.0, JNI_FALSE), 5.0);
  EXPECT_EQ(env()->CallStaticLongMethod(defined, method("longs", "(JJJJJJJJ)J"), jlong(1), jlong(2), jlong(3),
                                        jlong(4), jlong(5), jlong(6), jlong(7), jlong(8)),
            36);
  env()->CallStaticVoidMethod(defined, method("thrower", "(I)V"), jint(1));
  EXPECT_TRUE(env()->ExceptionCheck());
  env()->ExceptionClear();
  EXPECT_EQ(take(),
            "enter_add InterceptShapes abc\n"
            "exit_add 105 InterceptShapes 2\n"
            "enter_twice 1099511627776\n"
            "exit_twice 2199023255552 1099511627776\n"
            "enter_any [1:Integer]\n"
            "exit_any int 4\n"
            "enter_any [5.0:Double,false:Boolean]\n"
            "exit_any double 5.0\n"
            "enter_longs 36\n"
            "exit_thrower\n");
}

TEST_F(InterceptionCode, LaterCyclesSurroundEarlierOnesAndWideArgumentListsFit) {
  ASSERT_EQ(intercept("twice", "(J)J", generic(1)), 0);
  ASSERT_EQ(intercept("twice", "(J)J", generic(2)), 0);
  ASSERT_EQ(intercept("many", nullptr, generic(3)), 0);
  Record split{10004, kFlagsNone, nullptr, {}, true, {}, true};
  ASSERT_EQ(intercept("early", "(I)I", split), 0);
  ASSERT_EQ(intercept("many", nullptr, split), 0);
  define();
  EXPECT_EQ(env()->CallStaticLongMethod(defined, method("twice", "(J)J"), jlong(2)), 4);
  EXPECT_EQ(take(),
            "enter 2 InterceptShapes InterceptShapes.twice(J)J null [2:Long]\n"
            "enter 1 InterceptShapes InterceptShapes.twice(J)J null [2:Long]\n"
            "exit 1 twice 4:Long\n"
            "exit 2 twice 4:Long\n");
  jvalue args[130];
  for (int i = 0; i < 130; ++i) args[i].i = i;
  jmethodID many = env()->GetStaticMethodID(defined, "many", std::string("(" + std::string(130, 'I') + ")I").c_str());
  ASSERT_NE(many, nullptr);
  EXPECT_EQ(env()->CallStaticIntMethodA(defined, many, args), 129);
  std::string log = take();
  EXPECT_NE(log.find("null [0:Integer,1:Integer,..,128:Integer,129:Integer]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("exit 3 many 129:Integer\n"), std::string::npos) << log;
  // Every cycle leaves its placeholder behind: the two enter sequences of
  // twice are each followed by a nop.
  std::vector<Insn> code = decode(shapes.method("twice", "(J)J"));
  int nops = 0;
  for (const Insn& i : code) nops += i.opcode == 0;
  EXPECT_EQ(nops, 2);
}

TEST_F(InterceptionCode, SkippedMethodsKeepTheirCodeAndReleaseEveryInstruction) {
  tessaform::CodeAttribute* code = codeOf(shapes.method("twice", "(J)J"));
  std::int32_t length = code->getCodeLength();
  // Once to fill the pools with what one reading of the code takes.
  ASSERT_EQ(intercept("twice", "(J)J", generic(4, INTERCEPT_SKIP_STATIC)), 0);
  int simple = mervolant::Pooled<tessaform::SimpleInstruction>::freeCount();
  int bytes = mervolant::Pooled<tessaform::ImmediateByteInstruction>::freeCount();
  ASSERT_EQ(intercept("twice", "(J)J", generic(4, INTERCEPT_SKIP_STATIC)), 0);
  ASSERT_EQ(intercept("twice", "(J)J", generic(4, INTERCEPT_REFERENCE_RETURN_ONLY)), 0);
  EXPECT_EQ(code->getCodeLength(), length);
  EXPECT_EQ(mervolant::Pooled<tessaform::SimpleInstruction>::freeCount(), simple);
  EXPECT_EQ(mervolant::Pooled<tessaform::ImmediateByteInstruction>::freeCount(), bytes);
  // A reference-returning method is instrumented.
  ASSERT_EQ(intercept("name", "(Ljava/lang/Object;)Ljava/lang/String;", generic(4, INTERCEPT_REFERENCE_RETURN_ONLY)),
            0);
  EXPECT_GT(codeOf(shapes.method("name"))->getCodeLength(), 5);
}

TEST(InterceptionDescriptors, BuiltFromFlagsAndPositions) {
  static const std::int32_t kTwo[1] = {2};
  static const std::int32_t kNone[1] = {0};
  Interception writeBytes(-10, 0x10000, "java/io/FileOutputStream", "PM", "writeBytesIo", nullptr, 0, kTwo, 1,
                          nullptr);
  DirectDescriptors d = buildDirectDescriptors(writeBytes, "([BII)V");
  EXPECT_EQ(d.enter, "(Ljava/lang/Class;Ljava/lang/Object;Ljava/lang/Object;)V");
  EXPECT_EQ(d.exit, "(Ljava/lang/Class;Ljava/lang/Object;I)V");
  EXPECT_EQ(d.exception, "(Ljava/lang/Throwable;Ljava/lang/Class;Ljava/lang/Object;I)V");
  Interception channel(-10, 0x11400, "java/io/FileInputStream", "PM", "getChannel", nullptr, 0, kNone, 0, nullptr);
  EXPECT_EQ(buildDirectDescriptors(channel, "()Ljava/nio/channels/FileChannel;").exit,
            "(Ljava/lang/Object;Ljava/lang/Class;Ljava/lang/Object;)V");
  Interception read(-10, 0x10000, "java/io/FileInputStream", "PM", "readIo", nullptr, 0, kNone, 0, nullptr);
  EXPECT_EQ(buildDirectDescriptors(read, "()I").exit, "(ILjava/lang/Class;Ljava/lang/Object;)V");
  EXPECT_EQ(splitEnterDescriptor(0), "(ILjava/lang/Class;Ljava/lang/Object;)V");
  EXPECT_EQ(splitEnterDescriptor(2), "(ILjava/lang/Class;Ljava/lang/Object;Ljava/lang/Object;Ljava/lang/Object;)V");
  EXPECT_EQ(splitEnterDescriptor(6), "(ILjava/lang/Class;Ljava/lang/Object;[Ljava/lang/Object;)V");
}

} // namespace

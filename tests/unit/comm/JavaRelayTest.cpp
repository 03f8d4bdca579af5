// Byte arrays relayed to and from the Java half, in the embedded JVM. The
// relay target is Objects.requireNonNull, which answers its argument: a call
// shows as the same bytes coming back.

#include <gtest/gtest.h>

#include <vector>

#include "comm/Communicator.h"
#include "runtime/ByteArrayDataReader.h"
#include "runtime/CharVectorDataWriter.h"
#include "support/EmbeddedJvm.h"

namespace mervolant {
namespace {

using Bytes = std::vector<char>;

class CommJavaRelay : public test::JvmTest {
 protected:
  void SetUp() override {
    test::JvmTest::SetUp();
    if (HasFatalFailure()) return;
    objects_ = findClass("java/util/Objects");
    echo_ = env()->GetStaticMethodID(objects_, "requireNonNull", "(Ljava/lang/Object;)Ljava/lang/Object;");
    ASSERT_NE(echo_, nullptr);
  }

  // The answer of relayByteArrayRequest to the static method for a request
  // payload.
  Bytes relayTo(jclass clazz, jmethodID method, const Bytes& request, bool writeResult) {
    ByteArrayDataReader reader(request.data(), static_cast<int>(request.size()));
    CharVectorDataWriter writer(env(), nullptr);
    relayByteArrayRequest(&reader, &writer, clazz, method, writeResult);
    writer.flush();
    return writer.getBytes();
  }
  Bytes relay(const Bytes& request, bool writeResult = true) { return relayTo(objects_, echo_, request, writeResult); }

  static Bytes lengthAnd(int n, const Bytes& bytes) {
    Bytes b = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
               static_cast<char>(n)};
    b.insert(b.end(), bytes.begin(), bytes.end());
    return b;
  }

  jclass objects_ = nullptr;
  jmethodID echo_ = nullptr;
};

TEST_F(CommJavaRelay, PassesTheBytesAndWritesTheAnswerWithoutLength) {
  EXPECT_EQ(relay(lengthAnd(3, {7, 8, 9})), (Bytes{1, 7, 8, 9}));
  EXPECT_TRUE(relay(lengthAnd(3, {7, 8, 9}), false).empty());
}

// Lengths that are not positive, or larger than what the payload holds, call
// nothing and answer the absent form.
TEST_F(CommJavaRelay, RefusesLengthsThePayloadDoesNotHold) {
  for (int n : {0, -1, 4, 0x7FFFFFFF, static_cast<int>(0x80000000u)}) {
    EXPECT_EQ(relay(lengthAnd(n, {7, 8, 9})), Bytes{0}) << n;
  }
}

// A Java half that throws leaves no exception pending, with an answer (byte
// 0) and without one. The target throws for anything but a proxy instance.
TEST_F(CommJavaRelay, ThrowingTargetLeavesNoExceptionPending) {
  jclass proxy = findClass("java/lang/reflect/Proxy");
  jmethodID throwing = env()->GetStaticMethodID(proxy, "getInvocationHandler",
                                                "(Ljava/lang/Object;)Ljava/lang/reflect/InvocationHandler;");
  ASSERT_NE(throwing, nullptr);
  for (bool writeResult : {true, false}) {
    Bytes answer = relayTo(proxy, throwing, lengthAnd(2, {7, 8}), writeResult);
    EXPECT_FALSE(env()->ExceptionCheck()) << "writeResult " << writeResult;
    env()->ExceptionClear();
    EXPECT_EQ(answer, writeResult ? Bytes{0} : Bytes{}) << "writeResult " << writeResult;
  }
}

TEST_F(CommJavaRelay, PendingExceptionAndNullAnswerTheAbsentForm) {
  CharVectorDataWriter writer(env(), nullptr);
  jbyteArray dropped = env()->NewByteArray(2);
  jclass failure = findClass("java/lang/IllegalStateException");
  env()->ThrowNew(failure, "pending");
  writeJavaByteArray(&writer, dropped);
  EXPECT_FALSE(env()->ExceptionCheck());
  writeJavaByteArray(&writer, nullptr);
  jbyteArray two = env()->NewByteArray(2);
  writeJavaByteArray(&writer, two);
  writer.flush();
  EXPECT_EQ(writer.getBytes(), (Bytes{0, 0, 1, 0, 0}));
}

} // namespace
} // namespace mervolant

// Stream operations that go through JNI, against the embedded JVM.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "runtime/BasicType.h"
#include "runtime/JavaDataWriter.h"
#include "runtime/StreamTestSupport.h"
#include "support/EmbeddedJvm.h"

namespace mervolant {
namespace {

using test::Bytes;
using test::bytesOf;
using test::RecordingWriter;

class JavaStreamsTest : public test::JvmTest {
protected:
  Bytes writeArray(jarray array, int kind) {
    RecordingWriter w;
    w.setEnv(env());
    w.writeJavaArray(array, kind);
    return w.all();
  }
  static std::int32_t intAt(const Bytes& b, std::size_t at) {
    return static_cast<std::int32_t>((std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
                                     (std::uint32_t{b[at + 2]} << 8) | b[at + 3]);
  }
};

TEST_F(JavaStreamsTest, ArraysOfEveryKind) {
  const jboolean z[] = {JNI_TRUE, JNI_FALSE, JNI_TRUE};
  const jbyte b[] = {-1, 2};
  const jchar c[] = {0x20AC};
  const jshort s[] = {-2, 0x0102};
  const jint i[] = {0x01020304};
  const jlong j[] = {0x0102030405060708LL};
  const jfloat f[] = {1.0f};
  const jdouble d[] = {-2.0};
  jbooleanArray za = env()->NewBooleanArray(3);
  env()->SetBooleanArrayRegion(za, 0, 3, z);
  jbyteArray ba = env()->NewByteArray(2);
  env()->SetByteArrayRegion(ba, 0, 2, b);
  jcharArray ca = env()->NewCharArray(1);
  env()->SetCharArrayRegion(ca, 0, 1, c);
  jshortArray sa = env()->NewShortArray(2);
  env()->SetShortArrayRegion(sa, 0, 2, s);
  jintArray ia = env()->NewIntArray(1);
  env()->SetIntArrayRegion(ia, 0, 1, i);
  jlongArray ja = env()->NewLongArray(1);
  env()->SetLongArrayRegion(ja, 0, 1, j);
  jfloatArray fa = env()->NewFloatArray(1);
  env()->SetFloatArrayRegion(fa, 0, 1, f);
  jdoubleArray da = env()->NewDoubleArray(1);
  env()->SetDoubleArrayRegion(da, 0, 1, d);
  const struct {
    jarray array;
    int kind;
    Bytes expected;
  } cases[] = {
      {za, DataWriter::ARRAY_BOOLEAN, bytesOf({0, 0, 0, 3, 1, 0, 1})},
      {ba, DataWriter::ARRAY_BYTE, bytesOf({0, 0, 0, 2, 0xFF, 2})},
      {ca, DataWriter::ARRAY_CHAR, bytesOf({0, 0, 0, 1, 0x20, 0xAC})},
      {sa, DataWriter::ARRAY_SHORT, bytesOf({0, 0, 0, 2, 0xFF, 0xFE, 1, 2})},
      {ia, DataWriter::ARRAY_INT, bytesOf({0, 0, 0, 1, 1, 2, 3, 4})},
      {ja, DataWriter::ARRAY_LONG, bytesOf({0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8})},
      {fa, DataWriter::ARRAY_FLOAT, bytesOf({0, 0, 0, 1, 0x3F, 0x80, 0, 0})},
      {da, DataWriter::ARRAY_DOUBLE, bytesOf({0, 0, 0, 1, 0xC0, 0, 0, 0, 0, 0, 0, 0})},
      {ia, 3, bytesOf({0, 0, 0, 1})},  // unknown kind: the length only
      {nullptr, DataWriter::ARRAY_INT, bytesOf({0, 0, 0, 0})},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(writeArray(k.array, k.kind), k.expected) << "kind " << k.kind;
  }
}

TEST_F(JavaStreamsTest, LongArraysCarryTheirFullLengthAndTenThousandElements) {
  const jsize length = 10001;
  jintArray ia = env()->NewIntArray(length);
  std::vector<jint> values(length);
  for (jsize k = 0; k < length; ++k) {
    values[k] = k * 3;
  }
  env()->SetIntArrayRegion(ia, 0, length, values.data());
  Bytes out = writeArray(ia, DataWriter::ARRAY_INT);
  ASSERT_EQ(out.size(), 4u + 10000u * 4u);
  EXPECT_EQ(intAt(out, 0), 10001);
  EXPECT_EQ(intAt(out, 4 + 9999 * 4), 9999 * 3);
  EXPECT_EQ(intAt(out, 4 + 511 * 4), 511 * 3);  // across the chunks of the copy
  EXPECT_EQ(intAt(out, 4 + 512 * 4), 512 * 3);

  jbyteArray ba = env()->NewByteArray(20000);
  EXPECT_EQ(writeArray(ba, DataWriter::ARRAY_BYTE).size(), 4u + 10000u);
}

TEST_F(JavaStreamsTest, ByteArrayThatDoesNotFitBehindTheBufferedBytesFlushesThemFirst) {
  const jbyte values[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  jbyteArray ba = env()->NewByteArray(10);
  env()->SetByteArrayRegion(ba, 0, 10, values);
  RecordingWriter w;
  w.setEnv(env());
  Bytes head(DataWriter::kBufferSize - 10, 0xEE);
  w.writeBytes(head.data(), static_cast<int>(head.size()));
  w.writeJavaArray(ba, DataWriter::ARRAY_BYTE);  // the length fits, the elements do not
  EXPECT_EQ(w.calls, std::vector<int>{DataWriter::kBufferSize - 6});
  EXPECT_EQ(w.getCount(), 10);
  Bytes out = w.all();
  ASSERT_EQ(out.size(), head.size() + 14);
  EXPECT_EQ(Bytes(out.end() - 14, out.end()), bytesOf({0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(JavaStreamsTest, NaNsAreWrittenInCanonicalForm) {
  jfloatArray fa = env()->NewFloatArray(2);
  jfloat f[2];
  std::uint32_t fbits[2] = {0x7FA00001u, 0xFFC12345u};  // signalling and negative NaNs
  std::memcpy(f, fbits, sizeof f);
  env()->SetFloatArrayRegion(fa, 0, 2, f);
  EXPECT_EQ(writeArray(fa, DataWriter::ARRAY_FLOAT), bytesOf({0, 0, 0, 2, 0x7F, 0xC0, 0, 0, 0x7F, 0xC0, 0, 0}));

  jdoubleArray da = env()->NewDoubleArray(1);
  jdouble d;
  std::uint64_t dbits = 0x7FF0000000000123ULL;
  std::memcpy(&d, &dbits, sizeof d);
  env()->SetDoubleArrayRegion(da, 0, 1, &d);
  EXPECT_EQ(writeArray(da, DataWriter::ARRAY_DOUBLE), bytesOf({0, 0, 0, 1, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0}));
}

TEST_F(JavaStreamsTest, FieldValuesByBasicType) {
  jclass cls = findClass("com/mervolant/test/FieldValues");
  ASSERT_NE(cls, nullptr);
  jobject obj = env()->AllocObject(cls);
  ASSERT_NE(obj, nullptr);
  jmethodID init = env()->GetMethodID(cls, "<init>", "()V");
  env()->CallNonvirtualVoidMethod(obj, cls, init);
  const struct {
    const char* name;
    const char* sig;
    int type;
    Bytes instance;
    Bytes statics;
  } cases[] = {
      {"z", "Z", BT_BOOLEAN, bytesOf({1}), bytesOf({0})},
      {"b", "B", BT_BYTE, bytesOf({0x81}), bytesOf({7})},
      {"c", "C", BT_CHAR, bytesOf({0x20, 0xAC}), bytesOf({0, 'A'})},
      {"s", "S", BT_SHORT, bytesOf({0xFF, 0xFE}), bytesOf({0x01, 0x2C})},
      {"i", "I", BT_INT, bytesOf({1, 2, 3, 4}), bytesOf({0xFF, 0xFF, 0xFF, 0xFF})},
      {"j", "J", BT_LONG, bytesOf({1, 2, 3, 4, 5, 6, 7, 8}), bytesOf({0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"f", "F", BT_FLOAT, bytesOf({0x7F, 0xC0, 0, 0}), bytesOf({0x80, 0, 0, 0})},
      {"d", "D", BT_DOUBLE, bytesOf({0x3F, 0xF8, 0, 0, 0, 0, 0, 0}),
       bytesOf({0x7F, 0xF8, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    jfieldID field = env()->GetFieldID(cls, c.name, c.sig);
    std::string staticName = std::string("s") + c.name;
    jfieldID staticField = env()->GetStaticFieldID(cls, staticName.c_str(), c.sig);
    ASSERT_NE(field, nullptr) << c.name;
    ASSERT_NE(staticField, nullptr) << staticName;
    RecordingWriter w;
    w.setEnv(env());
    w.writeFieldValue(c.type, field, obj);
    EXPECT_EQ(w.all(), c.instance) << c.name;
    RecordingWriter ws;
    ws.setEnv(env());
    ws.writeStaticFieldValue(c.type, staticField, cls);
    EXPECT_EQ(ws.all(), c.statics) << staticName;
  }
  RecordingWriter w;
  w.setEnv(env());
  w.writeFieldValue(BT_OBJECT, env()->GetFieldID(cls, "ref", "Ljava/lang/Object;"), obj);
  EXPECT_TRUE(w.all().empty());
}

class JavaDataWriterTest : public test::JvmTest {
protected:
  void SetUp() override {
    test::JvmTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    comm = findClass("com/mervolant/agent/java/comm/JavaCommunication");
    ASSERT_NE(comm, nullptr);
    take();
  }
  Bytes take() {
    jmethodID m = env()->GetStaticMethodID(comm, "take", "()[B");
    auto bytes = static_cast<jbyteArray>(env()->CallStaticObjectMethod(comm, m));
    Bytes out(static_cast<std::size_t>(env()->GetArrayLength(bytes)));
    env()->GetByteArrayRegion(bytes, 0, static_cast<jsize>(out.size()), reinterpret_cast<jbyte*>(out.data()));
    return out;
  }
  jint staticInt(const char* name) { return env()->GetStaticIntField(comm, env()->GetStaticFieldID(comm, name, "I")); }
  bool staticBool(const char* name) {
    return env()->GetStaticBooleanField(comm, env()->GetStaticFieldID(comm, name, "Z")) != JNI_FALSE;
  }
  void setStaticBool(const char* name, bool value) {
    env()->SetStaticBooleanField(comm, env()->GetStaticFieldID(comm, name, "Z"), value ? JNI_TRUE : JNI_FALSE);
  }
  jclass comm = nullptr;
};

TEST_F(JavaDataWriterTest, HandsItsOwnBufferToJavaAndLargeBlocksSeparately) {
  JavaDataWriter w(env(), nullptr);
  w.writeInt(0x0A0B0C0D);
  w.writeString("hi", 2);
  w.flush();
  EXPECT_EQ(staticInt("calls"), 1);
  EXPECT_EQ(staticInt("lastCount"), 8);
  EXPECT_TRUE(staticBool("lastWriterWasNull"));
  EXPECT_TRUE(staticBool("lastBufferWasDirect"));
  EXPECT_EQ(staticInt("lastCapacity"), DataWriter::kBufferSize);
  EXPECT_EQ(take(), bytesOf({0x0A, 0x0B, 0x0C, 0x0D, 0, 2, 'h', 'i'}));

  Bytes block(DataWriter::kBufferSize + 5);
  for (std::size_t k = 0; k < block.size(); ++k) {
    block[k] = static_cast<std::uint8_t>(k);
  }
  w.writeByte(0x77);
  w.writeBytes(block.data(), static_cast<int>(block.size()));
  EXPECT_EQ(staticInt("calls"), 2);  // the one byte, then the block itself
  EXPECT_EQ(staticInt("lastCapacity"), static_cast<jint>(block.size()));
  Bytes expected = bytesOf({0x77});
  expected.insert(expected.end(), block.begin(), block.end());
  EXPECT_EQ(take(), expected);
  EXPECT_FALSE(w.isFailed());
}

// A Java write that throws, for the writer's own buffer and for a block of
// its own: the exception is cleared before the transport's next JNI call,
// the writer is failed, and the bytes never arrived.
TEST_F(JavaDataWriterTest, JavaExceptionIsClearedAndFailsTheWriter) {
  for (int size : {8, DataWriter::kBufferSize + 1}) {
    JavaDataWriter w(env(), nullptr);
    setStaticBool("failNext", true);
    Bytes bytes(static_cast<std::size_t>(size), 0x5A);
    w.writeBytes(bytes.data(), size);
    w.flush();
    const bool pending = env()->ExceptionCheck() != JNI_FALSE;
    if (pending) {
      env()->ExceptionClear();
    }
    EXPECT_FALSE(pending) << size;
    EXPECT_TRUE(w.isFailed()) << size;
    w.writeInt(7);
    w.flush();
    EXPECT_EQ(take(), bytesOf({0, 0, 0, 7})) << size;
  }
}

} // namespace
} // namespace mervolant

#include "runtime/DataWriter.h"

#include <algorithm>
#include <atomic>

#include "runtime/BasicType.h"
#include "runtime/FatalAssert.h"

namespace mervolant {

namespace {

// Process-wide handles for the float and double conversions. The class
// handle is stored last (release) and tested first (acquire); a second,
// concurrent filling stores the same values.
std::atomic<jclass> gFloatClass{nullptr};
std::atomic<jclass> gDoubleClass{nullptr};
std::atomic<jmethodID> gFloatToIntBits{nullptr};
std::atomic<jmethodID> gDoubleToLongBits{nullptr};

// Elements taken from a Java array per JNI call.
constexpr int kArrayChunk = 512;

} // namespace

DataWriter::DataWriter(JNIEnv* env, jobject context)
    : m_env(env), m_context(context), m_buffer(new unsigned char[kBufferSize]) {}

DataWriter::~DataWriter() { delete[] m_buffer; }

void DataWriter::flushBuffer() {
  int n = m_count;
  m_count = 0;
  write(m_buffer, n);
}

void DataWriter::writeId(std::uint64_t id, int width) {
  if (width == 8) {
    writeRawLong(static_cast<std::int64_t>(id));
  } else if (width == 4) {
    std::uint32_t low = static_cast<std::uint32_t>(id);
    std::uint32_t value = low != 0 ? low : static_cast<std::uint32_t>(id >> 32);
    makeRoom(4);
    std::memcpy(m_buffer + m_count, &value, 4);
    m_count += 4;
  } else {
    m_failed = true;
  }
}

void DataWriter::writeBytes(const void* bytes, int length) {
  if (bytes == nullptr || length <= 0) {
    return;
  }
  if (length > kBufferSize - m_count) {
    flush();
    if (length > kBufferSize) {
      write(bytes, length);
      return;
    }
  }
  std::memcpy(m_buffer + m_count, bytes, static_cast<std::size_t>(length));
  m_count += length;
}

void DataWriter::writeString(const char* bytes, int length) {
  if (bytes == nullptr || length <= 0) {
    writeShort(0);
    return;
  }
  int n = std::min(length, kMaxStringBytes);
  if (n < length) {
    // Cut before a character, never inside its (modified) UTF-8 sequence:
    // when the first byte left out continues a sequence whose lead byte is
    // kept, leave out the whole sequence.
    const auto* text = reinterpret_cast<const unsigned char*>(bytes);
    int lead = n;
    while (lead > 0 && n - lead < 3 && (text[lead] & 0xC0) == 0x80) {
      --lead;
    }
    const unsigned char b = text[lead];
    const int sequence = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
    if (lead < n && sequence > 1 && lead + sequence > n) {
      n = lead;
    }
  }
  writeShort(n);
  writeBytes(bytes, n);
}

void DataWriter::writeIntPrefixedBytes(const void* bytes, int length) {
  if (bytes == nullptr || length <= 0) {
    writeInt(0);
    return;
  }
  writeInt(length);
  writeBytes(bytes, length);
}

void DataWriter::initJavaConversionIds(JNIEnv* env) {
  jclass floatClassLocal = env->FindClass("java/lang/Float");
  MV_ASSERT_NOT_NULL(floatClassLocal);
  jclass floatClass = static_cast<jclass>(env->NewGlobalRef(floatClassLocal));
  MV_ASSERT_NOT_NULL(floatClass);
  env->DeleteLocalRef(floatClassLocal);
  jmethodID floatToIntBitsMethod = env->GetStaticMethodID(floatClass, "floatToIntBits", "(F)I");
  MV_ASSERT_NOT_NULL(floatToIntBitsMethod);

  jclass doubleClassLocal = env->FindClass("java/lang/Double");
  MV_ASSERT_NOT_NULL(doubleClassLocal);
  jclass doubleClass = static_cast<jclass>(env->NewGlobalRef(doubleClassLocal));
  MV_ASSERT_NOT_NULL(doubleClass);
  env->DeleteLocalRef(doubleClassLocal);
  jmethodID doubleToLongBitsMethod = env->GetStaticMethodID(doubleClass, "doubleToLongBits", "(D)J");
  MV_ASSERT_NOT_NULL(doubleToLongBitsMethod);

  gFloatToIntBits.store(floatToIntBitsMethod, std::memory_order_relaxed);
  gDoubleToLongBits.store(doubleToLongBitsMethod, std::memory_order_relaxed);
  gDoubleClass.store(doubleClass, std::memory_order_relaxed);
  gFloatClass.store(floatClass, std::memory_order_release);
}

static bool conversionIdsReady() { return gFloatClass.load(std::memory_order_acquire) != nullptr; }

// Both are called only after conversionIdsReady() held on this thread.
jint DataWriter::floatBits(jfloat value) {
  return m_env->CallStaticIntMethod(gFloatClass.load(std::memory_order_relaxed),
                                    gFloatToIntBits.load(std::memory_order_relaxed), value);
}

jlong DataWriter::doubleBits(jdouble value) {
  return m_env->CallStaticLongMethod(gDoubleClass.load(std::memory_order_relaxed),
                                     gDoubleToLongBits.load(std::memory_order_relaxed), value);
}

void DataWriter::writeJavaArray(jarray array, int kind) {
  if (array == nullptr) {
    writeInt(0);
    return;
  }
  JNIEnv* env = m_env;
  const jsize length = env->GetArrayLength(array);
  writeInt(length);
  const int n = std::min<int>(length, kMaxJavaArrayElements);
  if (n <= 0) {
    return;
  }
  if ((kind == ARRAY_FLOAT || kind == ARRAY_DOUBLE) && !conversionIdsReady()) {
    initJavaConversionIds(env);
  }
  // The elements are copied region by region: only the part that is written
  // is taken from the JVM, never a copy of a whole large array.
  switch (kind) {
  case ARRAY_BOOLEAN:
  case ARRAY_BYTE:
    // One block of bytes, taken straight into the buffer (n fits the buffer).
    if (m_count + n > kBufferSize) {
      flush();
    }
    if (kind == ARRAY_BOOLEAN) {
      env->GetBooleanArrayRegion(static_cast<jbooleanArray>(array), 0, n,
                                 reinterpret_cast<jboolean*>(m_buffer + m_count));
    } else {
      env->GetByteArrayRegion(static_cast<jbyteArray>(array), 0, n, reinterpret_cast<jbyte*>(m_buffer + m_count));
    }
    m_count += n;
    return;
  default:
    break;
  }
  for (int start = 0; start < n; start += kArrayChunk) {
    const int chunk = std::min(kArrayChunk, n - start);
    switch (kind) {
    case ARRAY_CHAR: {
      jchar values[kArrayChunk];
      env->GetCharArrayRegion(static_cast<jcharArray>(array), start, chunk, values);
      for (int i = 0; i < chunk; ++i) {
        writeShort(values[i]);
      }
      break;
    }
    case ARRAY_SHORT: {
      jshort values[kArrayChunk];
      env->GetShortArrayRegion(static_cast<jshortArray>(array), start, chunk, values);
      for (int i = 0; i < chunk; ++i) {
        writeShort(values[i]);
      }
      break;
    }
    case ARRAY_INT: {
      jint values[kArrayChunk];
      env->GetIntArrayRegion(static_cast<jintArray>(array), start, chunk, values);
      for (int i = 0; i < chunk; ++i) {
        writeInt(values[i]);
      }
      break;
    }
    case ARRAY_LONG: {
      jlong values[kArrayChunk];
      env->GetLongArrayRegion(static_cast<jlongArray>(array), start, chunk, values);
      for (int i = 0; i < chunk; ++i) {
        writeLong(values[i]);
      }
      break;
    }
    case ARRAY_FLOAT: {
      jfloat values[kArrayChunk];
      env->GetFloatArrayRegion(static_cast<jfloatArray>(array), start, chunk, values);
      for (int i = 0; i < chunk; ++i) {
        writeInt(floatBits(values[i]));
      }
      break;
    }
    case ARRAY_DOUBLE: {
      jdouble values[kArrayChunk];
      env->GetDoubleArrayRegion(static_cast<jdoubleArray>(array), start, chunk, values);
      for (int i = 0; i < chunk; ++i) {
        writeLong(doubleBits(values[i]));
      }
      break;
    }
    default:
      return; // unknown kind: the length only
    }
  }
}

namespace {

// Reads a field of the given type from an object or (static) from a class.
struct InstanceField {
  JNIEnv* env;
  jobject object;
  jfieldID field;
  jboolean z() const { return env->GetBooleanField(object, field); }
  jbyte b() const { return env->GetByteField(object, field); }
  jchar c() const { return env->GetCharField(object, field); }
  jshort s() const { return env->GetShortField(object, field); }
  jint i() const { return env->GetIntField(object, field); }
  jlong j() const { return env->GetLongField(object, field); }
  jfloat f() const { return env->GetFloatField(object, field); }
  jdouble d() const { return env->GetDoubleField(object, field); }
};

struct StaticField {
  JNIEnv* env;
  jclass clazz;
  jfieldID field;
  jboolean z() const { return env->GetStaticBooleanField(clazz, field); }
  jbyte b() const { return env->GetStaticByteField(clazz, field); }
  jchar c() const { return env->GetStaticCharField(clazz, field); }
  jshort s() const { return env->GetStaticShortField(clazz, field); }
  jint i() const { return env->GetStaticIntField(clazz, field); }
  jlong j() const { return env->GetStaticLongField(clazz, field); }
  jfloat f() const { return env->GetStaticFloatField(clazz, field); }
  jdouble d() const { return env->GetStaticDoubleField(clazz, field); }
};

} // namespace

template <typename Field>
void DataWriter::writeTypedValue(int basicType, const Field& field) {
  switch (basicType) {
  case BT_BOOLEAN:
    writeByte(field.z());
    break;
  case BT_BYTE:
    writeByte(field.b());
    break;
  case BT_CHAR:
    writeShort(field.c());
    break;
  case BT_SHORT:
    writeShort(field.s());
    break;
  case BT_INT:
    writeInt(field.i());
    break;
  case BT_LONG:
    writeLong(field.j());
    break;
  case BT_FLOAT:
    if (!conversionIdsReady()) {
      initJavaConversionIds(m_env);
    }
    writeInt(floatBits(field.f()));
    break;
  case BT_DOUBLE:
    if (!conversionIdsReady()) {
      initJavaConversionIds(m_env);
    }
    writeLong(doubleBits(field.d()));
    break;
  default:
    break; // references: nothing
  }
}

void DataWriter::writeFieldValue(int basicType, jfieldID field, jobject object) {
  writeTypedValue(basicType, InstanceField{m_env, object, field});
}

void DataWriter::writeStaticFieldValue(int basicType, jfieldID field, jclass clazz) {
  writeTypedValue(basicType, StaticField{m_env, clazz, field});
}

} // namespace mervolant

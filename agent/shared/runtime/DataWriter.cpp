#include "runtime/DataWriter.h"

#include <algorithm>
#include <atomic>
#include <new>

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

// The buffer starts on a page, which keeps the sinks' copies out of it
// aligned whatever the allocator's state.
constexpr std::align_val_t kBufferAlignment{4096};

} // namespace

DataWriter::DataWriter(JNIEnv* env, jobject context)
    : m_buffer(static_cast<unsigned char*>(::operator new(kBufferSize, kBufferAlignment))),
      m_next(m_buffer),
      m_end(m_buffer + kBufferSize),
      m_env(env),
      m_context(context) {}

DataWriter::~DataWriter() { ::operator delete(m_buffer, kBufferAlignment); }

void DataWriter::flushBuffer() {
  const int n = getCount();
  m_next = m_buffer;
  write(m_buffer, n);
}

void DataWriter::writeId(std::uint64_t id, int width) {
  if (width == 8) {
    writeRawLong(static_cast<std::int64_t>(id));
  } else if (width == 4) {
    std::uint32_t low = static_cast<std::uint32_t>(id);
    put(low != 0 ? low : static_cast<std::uint32_t>(id >> 32));
  } else {
    m_failed = true;
  }
}

// A block that does not fit behind the buffered bytes: those go to the sink
// first, then a block larger than the buffer goes to the sink directly.
void DataWriter::writeBytesSlow(const void* bytes, int length) {
  if (bytes == nullptr || length <= 0) {
    return;
  }
  if (length > m_end - m_next) {
    flush();
    if (length > kBufferSize) {
      write(bytes, length);
      return;
    }
  }
  std::memcpy(m_next, bytes, static_cast<std::size_t>(length));
  m_next += length;
}

void DataWriter::writeStringSlow(const char* bytes, int length) {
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

// Looks the float and double conversions up on the first write that needs them.
static void ensureConversionIds(JNIEnv* env) {
  if (gFloatClass.load(std::memory_order_acquire) == nullptr) {
    DataWriter::initJavaConversionIds(env);
  }
}

// Both are called only after ensureConversionIds on this thread.
jint DataWriter::floatBits(jfloat value) {
  return m_env->CallStaticIntMethod(gFloatClass.load(std::memory_order_relaxed),
                                    gFloatToIntBits.load(std::memory_order_relaxed), value);
}

jlong DataWriter::doubleBits(jdouble value) {
  return m_env->CallStaticLongMethod(gDoubleClass.load(std::memory_order_relaxed),
                                     gDoubleToLongBits.load(std::memory_order_relaxed), value);
}

// Hands the first n elements of a Java array to `put`, copied out of the JVM
// region by region with the array kind's get-region function: only the part
// that is written is taken, never a copy of a whole large array.
template <typename Array, typename Element, typename Put>
static void forEachElement(JNIEnv* env, jarray array, int n,
                           void (JNIEnv::*getRegion)(Array, jsize, jsize, Element*), Put put) {
  Element values[kArrayChunk];
  for (int start = 0; start < n; start += kArrayChunk) {
    const int chunk = std::min(kArrayChunk, n - start);
    (env->*getRegion)(static_cast<Array>(array), start, chunk, values);
    for (int i = 0; i < chunk; ++i) {
      put(values[i]);
    }
  }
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
  switch (kind) {
  case ARRAY_BOOLEAN:
  case ARRAY_BYTE:
    // One block of bytes, taken straight into the buffer (n fits the buffer).
    room(n);
    if (kind == ARRAY_BOOLEAN) {
      env->GetBooleanArrayRegion(static_cast<jbooleanArray>(array), 0, n, reinterpret_cast<jboolean*>(m_next));
    } else {
      env->GetByteArrayRegion(static_cast<jbyteArray>(array), 0, n, reinterpret_cast<jbyte*>(m_next));
    }
    m_next += n;
    break;
  case ARRAY_CHAR:
    forEachElement(env, array, n, &JNIEnv::GetCharArrayRegion, [this](jchar v) { writeShort(v); });
    break;
  case ARRAY_SHORT:
    forEachElement(env, array, n, &JNIEnv::GetShortArrayRegion, [this](jshort v) { writeShort(v); });
    break;
  case ARRAY_INT:
    forEachElement(env, array, n, &JNIEnv::GetIntArrayRegion, [this](jint v) { writeInt(v); });
    break;
  case ARRAY_LONG:
    forEachElement(env, array, n, &JNIEnv::GetLongArrayRegion, [this](jlong v) { writeLong(v); });
    break;
  case ARRAY_FLOAT:
    ensureConversionIds(env);
    forEachElement(env, array, n, &JNIEnv::GetFloatArrayRegion, [this](jfloat v) { writeInt(floatBits(v)); });
    break;
  case ARRAY_DOUBLE:
    ensureConversionIds(env);
    forEachElement(env, array, n, &JNIEnv::GetDoubleArrayRegion, [this](jdouble v) { writeLong(doubleBits(v)); });
    break;
  default:
    break; // unknown kind: the length only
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
    ensureConversionIds(m_env);
    writeInt(floatBits(field.f()));
    break;
  case BT_DOUBLE:
    ensureConversionIds(m_env);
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

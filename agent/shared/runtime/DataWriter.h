#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>

#include <jni.h>

namespace mervolant {

// Buffered writer of the agent's stream encoding: big-endian shorts, ints and
// longs, strings as an unsigned 16-bit byte count and the bytes, raw longs and
// ids in host order, Java primitive arrays as their length and at most 10000
// elements. Subclasses supply the sink (write) that finally takes the bytes.
//
// Nothing here reports an error: a sink that cannot take its bytes sets the
// failed flag, which never clears; later writes still reach the sink, and the
// owner decides when to stop. A writer belongs to one thread at a time; the
// owner flushes before it destroys the writer (the destructor does not).
class DataWriter {
public:
  static constexpr int kBufferSize = 0x20000;
  static constexpr int kMaxJavaArrayElements = 10000;
  static constexpr int kMaxStringBytes = 0xFFFF;

  // Kinds of writeJavaArray (the order of the JNI array functions; these are
  // not BasicType codes).
  enum JavaArrayKind {
    ARRAY_BOOLEAN = 4,
    ARRAY_BYTE = 5,
    ARRAY_CHAR = 6,
    ARRAY_SHORT = 7,
    ARRAY_INT = 8,
    ARRAY_LONG = 9,
    ARRAY_FLOAT = 10,
    ARRAY_DOUBLE = 11,
  };

  DataWriter(JNIEnv* env, jobject context);
  virtual ~DataWriter();
  DataWriter(const DataWriter&) = delete;
  DataWriter& operator=(const DataWriter&) = delete;

  // The sink: takes bytes out of the writer and returns how many it took,
  // setting failed when it could not take them all.
  virtual int write(const void* bytes, int length) = 0;

  void writeByte(int value) {
    makeRoom(1);
    m_buffer[m_count++] = static_cast<unsigned char>(value);
  }
  void writeBoolean(bool value) { writeByte(value ? 1 : 0); }
  void writeShort(int value) {
    makeRoom(2);
    m_buffer[m_count] = static_cast<unsigned char>(value >> 8);
    m_buffer[m_count + 1] = static_cast<unsigned char>(value);
    m_count += 2;
  }
  void writeInt(std::int32_t value) {
    makeRoom(4);
    std::uint32_t be = __builtin_bswap32(static_cast<std::uint32_t>(value));
    std::memcpy(m_buffer + m_count, &be, 4);
    m_count += 4;
  }
  // Two ints, the high half first.
  void writeLong(std::int64_t value) {
    writeInt(static_cast<std::int32_t>(static_cast<std::uint64_t>(value) >> 32));
    writeInt(static_cast<std::int32_t>(static_cast<std::uint64_t>(value)));
  }
  // 8 bytes in host order: raw ids (addresses) of this build.
  void writeRawLong(std::int64_t value) {
    makeRoom(8);
    std::memcpy(m_buffer + m_count, &value, 8);
    m_count += 8;
  }

  // An id in host order in the given width: 8 bytes, or 4 bytes holding the
  // low half of the id, or its high half when the low half is 0. Any other
  // width is refused: nothing is written and failed is set.
  void writeId(std::uint64_t id, int width);

  void writeBytes(const void* bytes, int length);
  // Unsigned 16-bit count and the bytes; null writes count 0. A longer text
  // is cut to at most 65535 bytes, before the character that does not fit
  // whole. The length is the caller's, never measured.
  void writeString(const char* bytes, int length);
  // The same for a zero-terminated text (null writes count 0).
  void writeString(const char* text) {
    writeString(text, text != nullptr ? static_cast<int>(std::min<std::size_t>(std::strlen(text), 0x7FFFFFFF)) : 0);
  }
  // Int count and the bytes; null writes int 0 only.
  void writeIntPrefixedBytes(const void* bytes, int length);

  // Java primitive array of the given kind: its full length, then the first
  // min(length, 10000) elements in the form of their type (floats and doubles
  // through Float.floatToIntBits / Double.doubleToLongBits). Any other kind,
  // and a null array (length 0), write the length only.
  void writeJavaArray(jarray array, int kind);

  // Value of an instance (or static) field typed by its BasicType code:
  // boolean and byte as a byte, char and short as a short, int, long, float as
  // the int of floatToIntBits, double as the long of doubleToLongBits; any
  // other code (references) writes nothing.
  void writeFieldValue(int basicType, jfieldID field, jobject object);
  void writeStaticFieldValue(int basicType, jfieldID field, jclass clazz);

  // Hands the buffered bytes to the sink.
  void flush() {
    if (m_count > 0) {
      flushBuffer();
    }
  }

  // Looks up Float/Double and their bit-conversion methods once per process.
  static void initJavaConversionIds(JNIEnv* env);

  JNIEnv* getEnv() const { return m_env; }
  void setEnv(JNIEnv* env) { m_env = env; }
  jobject getContext() const { return m_context; }
  void setContext(jobject context) { m_context = context; }
  bool isFailed() const { return m_failed; }
  void setFailed() { m_failed = true; }
  // Bytes waiting in the buffer.
  int getCount() const { return m_count; }

protected:
  unsigned char* getBuffer() const { return m_buffer; }

private:
  // Flush rule for a value of `size` bytes: when it does not fit behind the
  // buffered bytes, those go to the sink first.
  void makeRoom(int size) {
    if (__builtin_expect(m_count + size > kBufferSize, 0)) {
      flushBuffer();
    }
  }
  void flushBuffer();
  template <typename Field>
  void writeTypedValue(int basicType, const Field& field);
  jint floatBits(jfloat value);
  jlong doubleBits(jdouble value);

  int m_count = 0;
  JNIEnv* m_env;
  jobject m_context;
  bool m_failed = false;
  unsigned char* m_buffer;
};

} // namespace mervolant

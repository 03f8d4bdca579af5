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

  // The fixed-size values: one test for room per value, then one store.
  void writeByte(int value) {
    unsigned char* at = room(1);
    *at = static_cast<unsigned char>(value);
    m_next = at + 1;
  }
  void writeBoolean(bool value) { writeByte(value ? 1 : 0); }
  void writeShort(int value) { put(__builtin_bswap16(static_cast<std::uint16_t>(value))); }
  void writeInt(std::int32_t value) { put(__builtin_bswap32(static_cast<std::uint32_t>(value))); }
  // Two big-endian ints, the high half first: one store when both fit,
  // otherwise two int steps (the high half can end the buffer's piece).
  void writeLong(std::int64_t value) {
    unsigned char* at = m_next;
    if (__builtin_expect(m_end - at >= 8, 1)) {
      store(at, __builtin_bswap64(static_cast<std::uint64_t>(value)));
      m_next = at + 8;
    } else {
      writeInt(static_cast<std::int32_t>(static_cast<std::uint64_t>(value) >> 32));
      writeInt(static_cast<std::int32_t>(static_cast<std::uint64_t>(value)));
    }
  }
  // 8 bytes in host order: raw ids (addresses) of this build.
  void writeRawLong(std::int64_t value) { put(static_cast<std::uint64_t>(value)); }

  // An id in host order in the given width: 8 bytes, or 4 bytes holding the
  // low half of the id, or its high half when the low half is 0. Any other
  // width is refused: nothing is written and failed is set.
  void writeId(std::uint64_t id, int width);

  void writeBytes(const void* bytes, int length) {
    unsigned char* at = m_next;
    if (bytes != nullptr && length > 0 && length <= m_end - at) {
      std::memcpy(at, bytes, static_cast<std::size_t>(length));
      m_next = at + length;
    } else {
      writeBytesSlow(bytes, length);
    }
  }
  // Unsigned 16-bit count and the bytes; null writes count 0. A longer text
  // is cut to at most 65535 bytes, before the character that does not fit
  // whole. The length is the caller's, never measured.
  void writeString(const char* bytes, int length) {
    unsigned char* at = m_next;
    if (bytes != nullptr && length > 0 && length <= kMaxStringBytes && length + 2 <= m_end - at) {
      store(at, __builtin_bswap16(static_cast<std::uint16_t>(length)));
      std::memcpy(at + 2, bytes, static_cast<std::size_t>(length));
      m_next = at + 2 + length;
    } else {
      writeStringSlow(bytes, length);
    }
  }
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
    if (m_next != m_buffer) {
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
  int getCount() const { return static_cast<int>(m_next - m_buffer); }

protected:
  unsigned char* getBuffer() const { return m_buffer; }

private:
  // Values are stored with types that cannot alias the writer's own fields
  // (unlike bytes), so that a run of writes keeps the cursor in a register.
  typedef std::uint16_t Unaligned16 __attribute__((aligned(1)));
  typedef std::uint32_t Unaligned32 __attribute__((aligned(1)));
  typedef std::uint64_t Unaligned64 __attribute__((aligned(1)));
  static void store(unsigned char* at, std::uint16_t value) { *reinterpret_cast<Unaligned16*>(at) = value; }
  static void store(unsigned char* at, std::uint32_t value) { *reinterpret_cast<Unaligned32*>(at) = value; }
  static void store(unsigned char* at, std::uint64_t value) { *reinterpret_cast<Unaligned64*>(at) = value; }

  // Flush rule for a value of `size` bytes: when it does not fit behind the
  // buffered bytes, those go to the sink first. Returns where it goes.
  unsigned char* room(int size) {
    if (__builtin_expect(m_end - m_next < size, 0)) {
      flushBuffer();
    }
    return m_next;
  }
  template <typename T>
  void put(T value) {
    unsigned char* at = room(sizeof(T));
    store(at, value);
    m_next = at + sizeof(T);
  }

  void flushBuffer();
  void writeBytesSlow(const void* bytes, int length);
  void writeStringSlow(const char* bytes, int length);
  template <typename Field>
  void writeTypedValue(int basicType, const Field& field);
  jint floatBits(jfloat value);
  jlong doubleBits(jdouble value);

  // The buffer (kBufferSize bytes), the next free byte in it and its end.
  unsigned char* m_buffer;
  unsigned char* m_next;
  unsigned char* m_end;
  JNIEnv* m_env;
  jobject m_context;
  bool m_failed = false;
};

} // namespace mervolant

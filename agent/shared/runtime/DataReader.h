#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/LongHashtable.h"

namespace mervolant {

// Reader of the agent's stream encoding (see DataWriter). Subclasses supply
// the source (read). A source that cannot deliver sets the failed flag; from
// then on every read returns 0 (or an empty string) and takes nothing more
// from the source. The flag never clears.
//
// Objects read from a snapshot carry the addresses they had in the writing
// process as ids. After setIdSize the reader keeps a map from those old ids
// to the new objects (filled by the code that creates them) and a list of
// reference slots whose id was not known yet; resolveIdRefs patches them.
class DataReader {
public:
  using IdMap = LongHashtable<void*>;

  DataReader() = default;
  virtual ~DataReader();
  DataReader(const DataReader&) = delete;
  DataReader& operator=(const DataReader&) = delete;

  // 1 while not failed, 0 after; readers with a byte limit answer the bytes
  // left before it.
  virtual int available() { return m_failed ? 0 : 1; }

  // The source: delivers between 1 and length bytes and returns their number,
  // or sets failed (and may return 0).
  virtual int read(void* bytes, int length) = 0;

  // Exactly length bytes, or fewer when failed is set; returns the number read.
  int readFully(void* bytes, int length);

  int readByte() {
    std::uint8_t v = 0;
    readValue(&v, 1);
    return static_cast<std::int8_t>(v);
  }
  bool readBoolean() { return readByte() != 0; }
  int readShort() {
    std::uint16_t v = 0;
    readValue(&v, 2);
    return static_cast<std::int16_t>(__builtin_bswap16(v));
  }
  std::int32_t readInt() {
    std::uint32_t v = 0;
    readValue(&v, 4);
    return static_cast<std::int32_t>(__builtin_bswap32(v));
  }
  // Two big-endian ints, the high half first.
  std::int64_t readLong() {
    std::uint64_t v = 0;
    readValue(&v, 8);
    return static_cast<std::int64_t>(__builtin_bswap64(v));
  }
  // 8 bytes in host order.
  std::int64_t readRawLong() {
    std::int64_t v = 0;
    readValue(&v, 8);
    return v;
  }
  // An id of the stream's id size in host order, zero-extended.
  std::uint64_t readId() {
    std::uint64_t v = 0;
    readValue(&v, m_idSize);
    return v;
  }

  // Reads an id into a reference slot (a pointer-sized field). After
  // setIdSize a known id becomes its new object and an unknown one stays in
  // the slot until resolveIdRefs; before it the raw id stays in the slot.
  void readIdRef(void* slot);
  template <typename T>
  void readIdRef(T** slot) {
    readIdRef(static_cast<void*>(slot));
  }

  // Replaces the old id in every queued slot by its object, or by 0 when the
  // id is still unknown; empties the queue.
  void resolveIdRefs();

  // Starts a new id space with ids of the given width (4 or 8): an empty id
  // map and fix-up list. Any other width is refused: failed is set (the map
  // and list are still made, the width stays).
  void setIdSize(int size);
  int getIdSize() const { return m_idSize; }

  // The old-id map; null before setIdSize.
  IdMap* getIdMap() const { return m_idMap; }

  // A NUL-terminated copy of a string (unsigned 16-bit count and bytes),
  // allocated with malloc and owned by the caller (free); empty after failure.
  char* readString();

  bool isFailed() const { return m_failed; }
  // Also empties the window: the typed reads of a failed reader all take the
  // slow path, which delivers zeros.
  void setFailed() {
    m_failed = true;
    m_windowEnd = m_windowNext;
  }

protected:
  // Bytes of the source that are already in memory: the typed reads take
  // them straight from here, and only call read() when the window is too
  // short. A subclass that keeps a window counts what is taken from it as
  // delivered (its read() takes from the window too). The window of a
  // failed reader stays empty, so nothing is taken from it.
  void setWindow(const unsigned char* next, const unsigned char* end) {
    m_windowNext = next;
    m_windowEnd = m_failed ? next : end;
  }
  const unsigned char* windowNext() const { return m_windowNext; }
  const unsigned char* windowEnd() const { return m_windowEnd; }
  void advanceWindow(int n) { m_windowNext += n; }

private:
  // One test per value: the window holds it (never when failed), or the
  // source is asked for it.
  void readValue(void* value, int size) {
    const unsigned char* at = m_windowNext;
    if (__builtin_expect(m_windowEnd - at >= size, 1)) {
      std::memcpy(value, at, static_cast<std::size_t>(size));
      m_windowNext = at + size;
    } else {
      readValueSlow(value, size);
    }
  }
  void readValueSlow(void* value, int size);

  const unsigned char* m_windowNext = nullptr;
  const unsigned char* m_windowEnd = nullptr;

  std::vector<void*>* m_fixups = nullptr;
  IdMap* m_idMap = nullptr;
  int m_idSize = 8;
  bool m_failed = false;
};

} // namespace mervolant

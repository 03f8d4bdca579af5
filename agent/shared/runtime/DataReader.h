#pragma once
#include <cstddef>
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
// to the new objects and their kinds (filled by the code that creates them)
// and a list of reference slots whose id was not known yet; resolveIdRefs
// patches them. A reference resolves only to an object of the kind it
// names, and a slot never holds an old id after setIdSize: until its object
// is known it holds null, so that nothing can follow a foreign address.
//
// The kinds of objects that ids name.
enum IdKind : std::uint8_t { ID_CLASS = 1, ID_METHOD, ID_THREAD, ID_NODE };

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

  int readByte() { return static_cast<std::int8_t>(readValue<std::uint8_t>()); }
  bool readBoolean() { return readByte() != 0; }
  int readShort() { return static_cast<std::int16_t>(__builtin_bswap16(readValue<std::uint16_t>())); }
  std::int32_t readInt() { return static_cast<std::int32_t>(__builtin_bswap32(readValue<std::uint32_t>())); }
  // Two big-endian ints, the high half first.
  std::int64_t readLong() { return static_cast<std::int64_t>(__builtin_bswap64(readValue<std::uint64_t>())); }
  // 8 bytes in host order.
  std::int64_t readRawLong() { return static_cast<std::int64_t>(readValue<std::uint64_t>()); }
  // An id of the stream's id size (4 or 8) in host order, zero-extended.
  std::uint64_t readId() { return m_idSize == 4 ? readValue<std::uint32_t>() : readValue<std::uint64_t>(); }

  // Reads an id into a reference slot (a pointer-sized field). After
  // setIdSize a known id of the kind becomes its new object; any other id
  // leaves null in the slot and is queued for resolveIdRefs. Before
  // setIdSize the raw id stays in the slot (the ids of a live connection are
  // the agent's own addresses).
  //
  // A required reference that is still unknown at resolveIdRefs counts as
  // unresolved; an optional one (a record that a stream may leave out, such
  // as an excluded thread) is left null without being counted.
  void readIdRef(void* slot, IdKind kind, bool required = true);
  template <typename T>
  void readIdRef(T** slot, IdKind kind, bool required = true) {
    readIdRef(static_cast<void*>(slot), kind, required);
  }
  // Reads an id and answers its object at once: null for id 0, without a
  // map, or for an id that is unknown or names another kind (counted as
  // unresolved when required).
  void* readMappedId(IdKind kind, bool required = true);

  // Gives every queued slot its object, or leaves it null when its id is
  // still unknown or names another kind; empties the queue. Answers how
  // many required ones were left null.
  std::int32_t resolveIdRefs();
  // The required references that were left null since setIdSize (by
  // resolveIdRefs and readMappedId).
  std::int32_t unresolvedIdRefs() const { return m_unresolved; }

  // Maps an old id to its new object of the kind (after setIdSize; id 0 and
  // null objects are not mapped).
  void mapId(std::uint64_t id, void* object, IdKind kind);
  // The object of an old id when it is of the kind, else null.
  void* mappedObject(std::uint64_t id, IdKind kind) const;

  // Starts a new id space with ids of the given width (4 or 8): an empty id
  // map and fix-up list. Any other width is refused: failed is set (the map
  // and list are still made, the width stays).
  void setIdSize(int size);
  int getIdSize() const { return m_idSize; }

  // The old-id map (to enumerate what was read); null before setIdSize.
  const IdMap* getIdMap() const { return m_idMap; }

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
  // source is asked for it. The value is returned, not stored through a
  // pointer, so that it and the window stay in registers.
  template <typename T>
  T readValue() {
    const unsigned char* at = m_windowNext;
    T value;
    if (__builtin_expect(m_windowEnd - at >= static_cast<std::ptrdiff_t>(sizeof(T)), 1)) {
      std::memcpy(&value, at, sizeof(T));
      m_windowNext = at + sizeof(T);
    } else {
      const std::uint64_t bytes = readValueSlow(sizeof(T));
      std::memcpy(&value, &bytes, sizeof(T));
    }
    return value;
  }
  // The `size` bytes (at most 8) of a value that is not whole in the window,
  // in the first bytes of the result; all zero when the source cannot
  // deliver them all.
  std::uint64_t readValueSlow(int size);

  const unsigned char* m_windowNext = nullptr;
  const unsigned char* m_windowEnd = nullptr;

  struct Fixup {
    void* slot;
    std::uint64_t id;
    IdKind kind;
    bool required;
  };
  std::vector<Fixup>* m_fixups = nullptr;
  IdMap* m_idMap = nullptr;
  LongHashtable<std::uint8_t>* m_idKinds = nullptr;
  std::int32_t m_unresolved = 0;
  int m_idSize = 8;
  bool m_failed = false;
};

} // namespace mervolant

#include "runtime/DataReader.h"

#include <cstdlib>

namespace mervolant {

DataReader::~DataReader() {
  delete m_fixups;
  delete m_idMap;
  delete m_idKinds;
}

int DataReader::readFully(void* bytes, int length) {
  unsigned char* p = static_cast<unsigned char*>(bytes);
  int done = 0;
  while (done < length && !m_failed) {
    int n = read(p + done, length - done);
    if (n <= 0 || n > length - done) {
      // A source that delivers nothing (or more than asked) cannot go on.
      setFailed();
      break;
    }
    done += n;
  }
  return done;
}

// A value that is not whole in the window: its bytes from the source, or
// zeros when the source cannot deliver them all.
std::uint64_t DataReader::readValueSlow(int size) {
  std::uint64_t bytes = 0;
  if (readFully(&bytes, size) < size) {
    bytes = 0;
  }
  return bytes;
}

void DataReader::readIdRef(void* slot, IdKind kind, bool required) {
  std::uint64_t id = readId();
  void* value = reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
  if (m_fixups != nullptr) {
    value = id != 0 ? mappedObject(id, kind) : nullptr;
    if (value == nullptr && id != 0) m_fixups->push_back(Fixup{slot, id, kind, required});
  }
  std::memcpy(slot, &value, sizeof(value));
}

void* DataReader::readMappedId(IdKind kind, bool required) {
  std::uint64_t id = readId();
  if (m_idMap == nullptr || id == 0) return nullptr;
  void* object = mappedObject(id, kind);
  if (object == nullptr && required) ++m_unresolved;
  return object;
}

std::int32_t DataReader::resolveIdRefs() {
  if (m_fixups == nullptr) {
    return 0;
  }
  std::int32_t left = 0;
  for (const Fixup& f : *m_fixups) {
    void* object = mappedObject(f.id, f.kind);
    if (object == nullptr && f.required) ++left;
    std::memcpy(f.slot, &object, sizeof(object));
  }
  m_fixups->clear();
  m_unresolved += left;
  return left;
}

void DataReader::mapId(std::uint64_t id, void* object, IdKind kind) {
  if (m_idMap == nullptr || id == 0 || object == nullptr) return;
  const auto key = static_cast<std::int64_t>(id);
  m_idMap->put(key, object);
  m_idKinds->put(key, kind);
}

void* DataReader::mappedObject(std::uint64_t id, IdKind kind) const {
  if (m_idMap == nullptr || id == 0) return nullptr;
  const auto key = static_cast<std::int64_t>(id);
  return m_idKinds->get(key) == kind ? m_idMap->get(key) : nullptr;
}

void DataReader::setIdSize(int size) {
  if (size == 4 || size == 8) {
    m_idSize = size;
  } else {
    setFailed();
  }
  delete m_fixups;
  delete m_idMap;
  delete m_idKinds;
  m_fixups = new std::vector<Fixup>();
  m_idMap = new IdMap(11, 0.75f);
  m_idKinds = new LongHashtable<std::uint8_t>(11, 0.75f);
  m_unresolved = 0;
}

char* DataReader::readString() {
  // The count and the bytes whole in the window: one test and one copy.
  const unsigned char* at = m_windowNext;
  if (m_windowEnd - at >= 2) {
    const int count = (at[0] << 8) | at[1];
    if (m_windowEnd - at - 2 >= count) {
      char* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(count) + 1));
      if (text != nullptr) {
        std::memcpy(text, at + 2, static_cast<std::size_t>(count));
        text[count] = '\0';
        m_windowNext = at + 2 + count;
        return text;
      }
    }
  }
  const int length = readShort() & 0xFFFF;
  char* text = static_cast<char*>(std::malloc(static_cast<std::size_t>(length) + 1));
  if (text == nullptr) {
    setFailed();
    text = static_cast<char*>(std::malloc(1));
    if (text != nullptr) {
      text[0] = '\0';
    }
    return text;
  }
  int got = readFully(text, length);
  if (got < length) {
    got = 0;
  }
  text[got] = '\0';
  return text;
}

} // namespace mervolant

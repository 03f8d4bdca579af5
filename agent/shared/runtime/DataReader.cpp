#include "runtime/DataReader.h"

#include <cstdlib>

namespace mervolant {

DataReader::~DataReader() {
  delete m_fixups;
  delete m_idMap;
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

void DataReader::readIdRef(void* slot) {
  std::uint64_t id = readId();
  void* value = reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
  if (m_fixups != nullptr && id != 0) {
    void* object = m_idMap->get(static_cast<std::int64_t>(id));
    if (object != nullptr) {
      value = object;
    } else {
      m_fixups->push_back(slot);
    }
  }
  std::memcpy(slot, &value, sizeof(value));
}

void DataReader::resolveIdRefs() {
  if (m_fixups == nullptr) {
    return;
  }
  for (void* slot : *m_fixups) {
    void* oldId;
    std::memcpy(&oldId, slot, sizeof(oldId));
    void* object = m_idMap->get(LongHashtable<void*>::keyOf(oldId));
    std::memcpy(slot, &object, sizeof(object));
  }
  m_fixups->clear();
}

void DataReader::setIdSize(int size) {
  if (size == 4 || size == 8) {
    m_idSize = size;
  } else {
    setFailed();
  }
  delete m_fixups;
  delete m_idMap;
  m_fixups = new std::vector<void*>();
  m_idMap = new IdMap(11, 0.75f);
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

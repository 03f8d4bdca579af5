#pragma once
#include "runtime/DataReader.h"

namespace mervolant {

// Reads from bytes in memory (not owned). With a limit (>= 0), a read that
// would pass it fails and delivers nothing. Without one (-1) the caller
// guarantees that every read stays inside its data.
class ByteArrayDataReader : public DataReader {
public:
  ByteArrayDataReader(const void* bytes, int limit) { setData(bytes, limit); }

  int read(void* bytes, int length) override;
  int available() override { return m_limit - getPosition(); }

  // Points the reader at other bytes, from their start.
  void setData(const void* bytes, int limit);
  int getPosition() const {
    return m_windowed ? static_cast<int>(windowNext() - m_bytes) : m_position;
  }

private:
  const unsigned char* m_bytes = nullptr;
  int m_limit = -1;
  // With a limit, the bytes up to it are the reader's window and the
  // window's start is the position; without one, m_position counts.
  bool m_windowed = false;
  int m_position = 0;
};

} // namespace mervolant

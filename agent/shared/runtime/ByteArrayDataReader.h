#pragma once
#include "runtime/DataReader.h"

namespace mervolant {

// Reads from bytes in memory (not owned). With a limit (>= 0), a read that
// would pass it fails and delivers nothing. Without one (-1) the caller
// guarantees that every read stays inside its data.
class ByteArrayDataReader : public DataReader {
public:
  ByteArrayDataReader(const void* bytes, int limit)
      : m_bytes(static_cast<const unsigned char*>(bytes)), m_limit(limit) {}

  int read(void* bytes, int length) override;
  int available() override { return m_limit - m_position; }

  // Points the reader at other bytes, from their start.
  void setData(const void* bytes, int limit) {
    m_bytes = static_cast<const unsigned char*>(bytes);
    m_limit = limit;
    m_position = 0;
  }
  int getPosition() const { return m_position; }

private:
  const unsigned char* m_bytes;
  int m_limit;
  int m_position = 0;
};

} // namespace mervolant

#pragma once
#include <cstdint>
#include <cstdio>

#include "runtime/DataReader.h"

namespace mervolant {

// Reads an open standard I/O stream (the creator opens and closes it) in
// blocks of 8192 bytes. The end of the file, like a read error, sets failed.
class FileDataReader : public DataReader {
public:
  static constexpr int kBlockSize = 8192;

  explicit FileDataReader(std::FILE* stream) : m_stream(stream) {}

  int read(void* bytes, int length) override;
  int available() override { return m_limit - static_cast<int>(m_position); }

  // Bytes delivered so far.
  std::int64_t getPosition() const { return m_position; }

private:
  std::FILE* m_stream;
  int m_limit = 0;
  std::int64_t m_position = 0;
  unsigned char m_block[kBlockSize];
  int m_blockLength = kBlockSize;
  int m_next = kBlockSize;
};

} // namespace mervolant

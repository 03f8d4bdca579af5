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

  explicit FileDataReader(std::FILE* stream) : m_stream(stream) { setWindow(m_block, m_block); }

  int read(void* bytes, int length) override;
  int available() override { return m_limit - static_cast<int>(getPosition()); }

  // Moves the stream to `offset` from the start of the file; the next read
  // refills the block there. False when the stream cannot seek (nothing
  // changes then).
  bool seekTo(std::int64_t offset);

  // Bytes delivered so far.
  std::int64_t getPosition() const { return m_blockStart + (windowNext() - m_block); }

private:
  std::FILE* m_stream;
  int m_limit = 0;
  // The block is the reader's window: its unread part is what the window
  // holds; m_blockStart is the file offset of its first byte.
  std::int64_t m_blockStart = 0;
  int m_blockLength = 0;
  unsigned char m_block[kBlockSize];
};

} // namespace mervolant

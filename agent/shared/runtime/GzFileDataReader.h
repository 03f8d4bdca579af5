#pragma once
#include <cstdint>

#include "runtime/DataReader.h"

namespace mervolant {

// Reads a gzip stream from a file. A file that cannot be opened, the end of
// the data and damaged data set failed.
class GzFileDataReader : public DataReader {
public:
  explicit GzFileDataReader(const char* path);
  ~GzFileDataReader() override;

  int read(void* bytes, int length) override;

  // Offset in the uncompressed stream of the next byte to be read; -1 when
  // no stream is open.
  std::int64_t getPosition() const;

  // Moves to an offset of the uncompressed stream (backwards by reading the
  // stream again from its start); false, with failed set, when the stream
  // does not reach it or no stream is open.
  bool seek(std::int64_t position);

private:
  void* m_gz = nullptr;  // gzFile
};

} // namespace mervolant

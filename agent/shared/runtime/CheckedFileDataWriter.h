#pragma once
#include <cstdint>
#include <cstdio>

#include "runtime/Crc32.h"
#include "runtime/FileDataWriter.h"

namespace mervolant {

// A file writer that keeps a running CRC-32 of every byte handed to its sink.
// The owner flushes before restartCrc; finish flushes itself.
class CheckedFileDataWriter : public FileDataWriter {
public:
  CheckedFileDataWriter(JNIEnv* env, jobject context, std::FILE* stream) : FileDataWriter(env, context, stream) {}

  int write(const void* bytes, int length) override;

  // Flushes and returns the CRC-32 of every byte written since construction
  // or the last restartCrc.
  std::uint32_t finish();

  // Starts a new CRC with the next byte written.
  void restartCrc() { m_crc = kCrc32Start; }

private:
  std::uint32_t m_crc = kCrc32Start;
};

} // namespace mervolant

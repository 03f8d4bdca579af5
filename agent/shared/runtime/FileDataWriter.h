#pragma once
#include <cstdio>

#include "runtime/DataWriter.h"

namespace mervolant {

// Writes into an open standard I/O stream, which the creator opens and closes.
class FileDataWriter : public DataWriter {
public:
  FileDataWriter(JNIEnv* env, jobject context, std::FILE* stream) : DataWriter(env, context), m_stream(stream) {}

  int write(const void* bytes, int length) override;

private:
  std::FILE* m_stream;
};

} // namespace mervolant

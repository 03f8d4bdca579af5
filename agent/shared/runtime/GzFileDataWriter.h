#pragma once
#include "runtime/DataWriter.h"

namespace mervolant {

// Writes a gzip stream into a file. The file is created when missing (owner
// read and write only) and is not truncated: with append set the stream is
// added at its end, otherwise it is written from the start. A file that
// cannot be opened prints "error" and leaves the writer failed.
class GzFileDataWriter : public DataWriter {
public:
  GzFileDataWriter(JNIEnv* env, jobject context, const char* path, bool append);
  ~GzFileDataWriter() override;

  int write(const void* bytes, int length) override;

private:
  void* m_gz = nullptr;  // gzFile
};

} // namespace mervolant

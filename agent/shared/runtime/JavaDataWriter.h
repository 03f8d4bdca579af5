#pragma once
#include "runtime/DataWriter.h"

namespace mervolant {

// Hands its bytes to the Java half's JavaCommunication.write without copying:
// the writer's own buffer is wrapped once in a direct ByteBuffer. The JNI
// environment of the writer must belong to the calling thread. A Java
// exception thrown by the Java side is cleared and sets failed.
class JavaDataWriter : public DataWriter {
public:
  JavaDataWriter(JNIEnv* env, jobject context);
  ~JavaDataWriter() override;

  int write(const void* bytes, int length) override;

private:
  jobject m_byteBuffer = nullptr;  // global reference
  jobject m_javaWriter = nullptr;  // global reference; never set here
};

} // namespace mervolant

#include "runtime/JavaDataWriter.h"

#include <atomic>

#include "runtime/FatalAssert.h"

namespace mervolant {

namespace {

const char kJavaCommunicationClass[] = "com/mervolant/agent/java/comm/JavaCommunication";
const char kWriteSignature[] = "(Lcom/mervolant/agent/java/comm/JavaDataWriter;Ljava/nio/ByteBuffer;I)V";

// Filled again by every constructor (on the communication thread).
std::atomic<jclass> gJavaCommunicationClass{nullptr};
std::atomic<jmethodID> gWriteMethod{nullptr};

} // namespace

JavaDataWriter::JavaDataWriter(JNIEnv* env, jobject context) : DataWriter(env, context) {
  jobject buffer = env->NewDirectByteBuffer(getBuffer(), kBufferSize);
  MV_ASSERT_NOT_NULL(buffer);
  m_byteBuffer = env->NewGlobalRef(buffer);
  MV_ASSERT_NOT_NULL(m_byteBuffer);
  env->DeleteLocalRef(buffer);

  jclass javaCommunicationClassLocal = env->FindClass(kJavaCommunicationClass);
  MV_ASSERT_NOT_NULL(javaCommunicationClassLocal);
  jmethodID writeMethod = env->GetStaticMethodID(javaCommunicationClassLocal, "write", kWriteSignature);
  MV_ASSERT_NOT_NULL(writeMethod);
  jclass javaCommunicationClass = static_cast<jclass>(env->NewGlobalRef(javaCommunicationClassLocal));
  MV_ASSERT_NOT_NULL(javaCommunicationClass);
  env->DeleteLocalRef(javaCommunicationClassLocal);
  gWriteMethod.store(writeMethod, std::memory_order_relaxed);
  // The first handle stays: writers of other threads may be using it.
  jclass expected = nullptr;
  if (!gJavaCommunicationClass.compare_exchange_strong(expected, javaCommunicationClass, std::memory_order_acq_rel)) {
    env->DeleteGlobalRef(javaCommunicationClass);
  }
}

JavaDataWriter::~JavaDataWriter() {
  JNIEnv* env = getEnv();
  if (env != nullptr) {
    if (m_byteBuffer != nullptr) {
      env->DeleteGlobalRef(m_byteBuffer);
    }
    if (m_javaWriter != nullptr) {
      env->DeleteGlobalRef(m_javaWriter);
    }
  }
}

int JavaDataWriter::write(const void* bytes, int length) {
  if (length <= 0) {
    return 0;
  }
  JNIEnv* env = getEnv();
  jclass clazz = gJavaCommunicationClass.load(std::memory_order_acquire);
  jmethodID method = gWriteMethod.load(std::memory_order_relaxed);
  if (bytes == getBuffer()) {
    env->CallStaticVoidMethod(clazz, method, m_javaWriter, m_byteBuffer, static_cast<jint>(length));
  } else {
    // A block larger than the buffer goes to Java through a buffer of its own.
    jobject block = env->NewDirectByteBuffer(const_cast<void*>(bytes), length);
    if (block == nullptr) {
      env->ExceptionClear();  // the failed allocation's OutOfMemoryError, if any
      setFailed();
      return 0;
    }
    env->CallStaticVoidMethod(clazz, method, m_javaWriter, block, static_cast<jint>(length));
    env->DeleteLocalRef(block);
  }
  // The Java side threw: the bytes did not get through, and the exception
  // must not stay pending for the transport's next JNI call.
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    setFailed();
    return 0;
  }
  return length;
}

} // namespace mervolant

/*
 * Passes the class bytes to transformClassFile under CLASS_LOCK. A result comes back in malloc
 * memory, so it is copied into a JVMTI block that the JVM takes over, and the malloc buffer is
 * freed here.
 */
#include "core/ClassFileLoadHook.h"

#include <cstdlib>
#include <cstring>

#include "core/LiveProfilingSession.h"
#include "core/LockMask.h"
#include "instrument/ClassTransformer.h"

namespace mervolant {

void JNICALL onClassFileLoadHook(jvmtiEnv* jvmti, JNIEnv* env, jclass classBeingRedefined, jobject, const char*,
                                 jobject, jint length, const unsigned char* data, jint* newLength,
                                 unsigned char** newData) {
  *newData = nullptr;
  *newLength = 0;
  gSession->lock(CLASS_LOCK, env);
  std::uint8_t* bytes = nullptr;
  std::int32_t n = 0;
  transformClassFile(env, data, length, &bytes, &n, classBeingRedefined != nullptr);
  if (bytes != nullptr && n > 0) {
    unsigned char* block = nullptr;
    // If Allocate fails, newData stays null and the JVM goes on with the bytes it had.
    if (jvmti->Allocate(n, &block) == JVMTI_ERROR_NONE && block != nullptr) {
      std::memcpy(block, bytes, std::size_t(n));
      *newData = block;
      *newLength = n;
    }
  }
  std::free(bytes);
  gSession->unlock(CLASS_LOCK, env);
}

} // namespace mervolant

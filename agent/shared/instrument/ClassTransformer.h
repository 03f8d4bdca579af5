#pragma once
#include <cstdint>

#include <jni.h>

namespace mervolant {

// The class-load transformer: decides for a class that the JVM loads,
// redefines or retransforms (isRedefine) what to instrument and hands back
// the new bytes (malloc'ed, the caller frees them) through newBytes, or
// leaves newBytes null when the class keeps its own. The caller holds
// CLASS_LOCK. A class loaded while the same thread is already inside the
// transformer (Java code run by a callback) passes unchanged.
void transformClassFile(JNIEnv* env, const std::uint8_t* bytes, std::int32_t length, std::uint8_t** newBytes,
                        std::int32_t* newLength, bool isRedefine);

// Special classes (JSP service methods, wrapped natives) loaded while CPU
// instrumentation was off, by internal name; the caller holds CLASS_LOCK.
void addPendingSpecialClass(const char* name);
bool isPendingSpecialClass(const char* name);
void clearPendingSpecialClasses();

// The number of transformations that changed a class (for tests and the
// load information).
std::uint64_t instrumentedClassCount();

} // namespace mervolant

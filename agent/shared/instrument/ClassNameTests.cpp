#include "instrument/ClassNameTests.h"

#include <cstring>

namespace mervolant {

bool isPlatformExcludedClass(const char*) { return false; }

bool isLambdaOrInvokeClass(const char* className) {
  if (className == nullptr) return false;
  return std::strncmp(className, "java/lang/invoke", 16) == 0 || std::strstr(className, "$$Lambda$") != nullptr;
}

} // namespace mervolant

#pragma once

// Tests on internal class names that decide which classes are never
// instrumented or retransformed (besides isExcludedPackage of the class
// registry's name rules).

namespace mervolant {

// The operating-system specific exclusion; no package is excluded this way
// on Linux.
bool isPlatformExcludedClass(const char* className);

// Classes that must not be retransformed: names beginning "java/lang/invoke"
// (no separator needed after it) or containing "$$Lambda$".
bool isLambdaOrInvokeClass(const char* className);

} // namespace mervolant

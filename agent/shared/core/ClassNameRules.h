#pragma once

// Small tests on class names that decide which classes the agent never
// instruments, and which methods count as net I/O.

namespace mervolant {

class MethodDesc;
class ProfilingSession;

// True when the class belongs to a package that is never instrumented. The
// name may use '/' or '.' as separator.
bool isExcludedPackage(const char* className, ProfilingSession* session);

// True when the record is one of the instrumentation's net-I/O methods.
bool isNetIOMethod(const MethodDesc* method);

// True when the internal class name is one of the classes with net-I/O methods.
bool isNetIOClass(const char* className);
// True when the method (name and descriptor bytes) of the class (internal
// name) is a net-I/O method.
bool isNetIOClassMethod(const char* className, const unsigned char* name, int nameLength,
                        const unsigned char* descriptor, int descriptorLength);

} // namespace mervolant

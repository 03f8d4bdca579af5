#pragma once
#include <cstdint>

namespace mervolant {

// Opaque handles of the class registry's method and class records, as the
// instrumenters see them.
using MethodRecord = void*;
using ClassRecord = void*;

// What the instrumenters need of the class and method registry. The
// transformer passes the registry's implementation; tests pass their own.
// Every call runs under CLASS_LOCK.
class InstrumentationRecords {
 public:
  virtual ~InstrumentationRecords() = default;

  // The record of a method of `className` (bytes as given: dotted and
  // internal names are different records), made when missing and `create`
  // is set; null otherwise.
  virtual MethodRecord lookupMethod(const char* className, const char* name, int nameLength, const char* signature,
                                    int signatureLength, bool create) = 0;
  // The record of the class `className` (as lookupMethod takes it), made
  // when missing and `create` is set. Null where the records keep no class
  // apart: lookupMethodOf then looks up by the class name.
  virtual ClassRecord lookupClass(const char* /*className*/, bool /*create*/) { return nullptr; }
  // lookupMethod for a class whose record lookupClass gave (`owner`, or null).
  virtual MethodRecord lookupMethodOf(ClassRecord /*owner*/, const char* className, const char* name, int nameLength,
                                      const char* signature, int signatureLength, bool create) {
    return lookupMethod(className, name, nameLength, signature, signatureLength, create);
  }
  virtual std::uint32_t methodId(MethodRecord method) = 0;
  virtual ClassRecord ownerClass(MethodRecord method) = 0;

  virtual bool isWrappedNative(MethodRecord method) = 0;
  // False when no method record of `className` is a wrapped native (true
  // where that is not known).
  virtual bool mayHaveWrappedNatives(const char* /*className*/) { return true; }
  virtual void setWrappedNative(MethodRecord method) = 0;
  // Sets the instrumentation-flags byte (1 with call sites, 2 without, +0x10
  // for an exceptional method).
  virtual void setInstrumentationFlags(MethodRecord method, std::uint8_t flags) = 0;

  // A call site of `callee` in a method of `caller` (interfaceCall: through
  // invokeinterface).
  virtual void noteCallSite(MethodRecord callee, ClassRecord caller, bool interfaceCall) = 0;
  virtual bool isObjectClass(ClassRecord record) = 0;
  // Stores the smallest lambda number of the class when it changed.
  virtual void setLambdaBase(ClassRecord record, int lambdaBase) = 0;

  // 0 for an ordinary method, 1 for an ignored one, 2 for "access$..." methods.
  virtual int ignoredMethodState(const char* className, const char* name, int nameLength, const char* signature,
                                 int signatureLength) = 0;
  // Whether a call of this method (dotted class name) is recorded at its call
  // site because the filters exclude its class; `skip` is cleared when line
  // hints are still wanted for it.
  virtual bool isProfiledMethod(const char* className, const char* name, int nameLength, const char* signature,
                                int signatureLength, bool* skip) = 0;
};

} // namespace mervolant

#pragma once

#include "core/InstrumentationRecords.h"

namespace mervolant {

// The instrumenters' view of the live class registry: method records by
// dotted class name ('/' and '.' give the same record), their ids and marks,
// the settings' exceptional methods and the class filters.
class RegistryRecords final : public InstrumentationRecords {
 public:
  MethodRecord lookupMethod(const char* className, const char* name, int nameLength, const char* signature,
                            int signatureLength, bool create) override;
  ClassRecord lookupClass(const char* className, bool create) override;
  MethodRecord lookupMethodOf(ClassRecord owner, const char* className, const char* name, int nameLength,
                              const char* signature, int signatureLength, bool create) override;
  std::uint32_t methodId(MethodRecord method) override;
  ClassRecord ownerClass(MethodRecord method) override;
  bool isWrappedNative(MethodRecord method) override;
  bool mayHaveWrappedNatives(const char* className) override;
  void setWrappedNative(MethodRecord method) override;
  void setInstrumentationFlags(MethodRecord method, std::uint8_t flags) override;
  void noteCallSite(MethodRecord callee, ClassRecord caller, bool interfaceCall) override;
  bool isObjectClass(ClassRecord record) override;
  void setLambdaBase(ClassRecord record, int lambdaBase) override;
  int ignoredMethodState(const char* className, const char* name, int nameLength, const char* signature,
                         int signatureLength) override;
  bool isProfiledMethod(const char* className, const char* name, int nameLength, const char* signature,
                        int signatureLength, bool* skip) override;
};

} // namespace mervolant

#include "core/RegistryRecords.h"

#include <cstring>

#include "core/AgentOptions.h"
#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/MethodDesc.h"
#include "core/SessionSettings.h"
#include "runtime/MethodSpec.h"

namespace mervolant {

namespace {

constexpr std::size_t kNameCapacity = 65536;
// Dotted class names of lookups; used under CLASS_LOCK only.
char gDottedName[kNameCapacity];

const char* dotted(const char* className) {
  std::size_t i = 0;
  for (; className[i] != '\0' && i + 1 < kNameCapacity; ++i) {
    gDottedName[i] = className[i] == '/' ? '.' : className[i];
  }
  gDottedName[i] = '\0';
  return gDottedName;
}

bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

bool isExceptionalMethod(const char* className, const char* name, int nameLength, const char* signature,
                         int signatureLength) {
  const SessionSettings* settings = gSession->_settings;
  if (settings == nullptr || settings->exceptionalMethods.count() == 0) return false;
  MethodSpec key = methodSpecProbe(className, name, nameLength, signature, signatureLength);
  return settings->exceptionalMethods.get(&key) != nullptr;
}

} // namespace

MethodRecord RegistryRecords::lookupMethod(const char* className, const char* name, int nameLength,
                                           const char* signature, int signatureLength, bool create) {
  return findOrCreateMethodDesc(dotted(className), name, nameLength, signature, signatureLength, create);
}

ClassRecord RegistryRecords::lookupClass(const char* className, bool create) {
  const char* name = dotted(className);
  return findOrCreateClassData(name, int(std::strlen(name)), create);
}

MethodRecord RegistryRecords::lookupMethodOf(ClassRecord owner, const char* className, const char* name,
                                             int nameLength, const char* signature, int signatureLength,
                                             bool create) {
  if (owner == nullptr) return lookupMethod(className, name, nameLength, signature, signatureLength, create);
  return findOrCreateMethodDescOf(static_cast<ClassData*>(owner), name, nameLength, signature, signatureLength,
                                  create);
}

std::uint32_t RegistryRecords::methodId(MethodRecord method) { return static_cast<MethodDesc*>(method)->_id; }

ClassRecord RegistryRecords::ownerClass(MethodRecord method) { return static_cast<MethodDesc*>(method)->_class; }

bool RegistryRecords::isWrappedNative(MethodRecord method) {
  return static_cast<MethodDesc*>(method)->_wrappedNative != 0;
}

bool RegistryRecords::mayHaveWrappedNatives(const char* className) {
  const auto* record = static_cast<const ClassData*>(lookupClass(className, false));
  return record != nullptr && record->_mayHaveWrappedNatives != 0;
}

void RegistryRecords::setWrappedNative(MethodRecord method) {
  auto* m = static_cast<MethodDesc*>(method);
  m->_wrappedNative = 1;
  if (m->_class != nullptr) m->_class->_mayHaveWrappedNatives = 1;
}

void RegistryRecords::setInstrumentationFlags(MethodRecord method, std::uint8_t flags) {
  static_cast<MethodDesc*>(method)->_instrumentationMarks = flags;
}

void RegistryRecords::noteCallSite(MethodRecord callee, ClassRecord caller, bool) {
  if (caller != nullptr) static_cast<MethodDesc*>(callee)->addCallSiteClass(static_cast<ClassData*>(caller));
}

bool RegistryRecords::isObjectClass(ClassRecord record) {
  return record != nullptr && static_cast<ClassData*>(record)->_isObject != 0;
}

void RegistryRecords::setLambdaBase(ClassRecord record, int lambdaBase) {
  auto* c = static_cast<ClassData*>(record);
  if (c->_lambdaBaseIndex != lambdaBase) {
    c->_sent = 0;
    c->_lambdaBaseIndex = lambdaBase;
  }
}

int RegistryRecords::ignoredMethodState(const char* className, const char* name, int nameLength,
                                        const char* signature, int signatureLength) {
  return isIgnoredMethod(className, name, nameLength, signature, signatureLength);
}

bool RegistryRecords::isProfiledMethod(const char* className, const char* name, int nameLength, const char* signature,
                                       int signatureLength, bool* skip) {
  if (skip != nullptr) *skip = true;
  if (isExceptionalMethod(className, name, nameLength, signature, signatureLength)) return false;
  if (nameLength >= 6 && std::strncmp(name, "__vyk_", 6) == 0) return false;
  int ignored = isIgnoredMethod(className, name, nameLength, signature, signatureLength);
  if (ignored == 1) return false;
  if (ignored == 2) {
    if (skip != nullptr) *skip = false;
    return false;
  }
  LiveClassProfilingSession* part = gClassSession.load(std::memory_order_acquire);
  int state = part != nullptr ? part->getFilterState(className, true, true) : 0;
  if (state == 2) return false;
  if (skip != nullptr) *skip = false;
  if (state == 4) return false;
  if (!gAgentOptions.profileFunctionalInterfaces) {
    if (std::strcmp(className, "java.lang.Runnable") == 0 || std::strcmp(className, "java.util.concurrent.Callable") == 0 ||
        startsWith(className, "kotlin.jvm.functions.")) {
      return false;
    }
    if (startsWith(className, "java.util.function.") && (nameLength < 7 || std::strncmp(name, "lambda$", 7) != 0)) {
      return false;
    }
  }
  if (std::strcmp(className, "java.lang.reflect.InvocationHandler") == 0) return false;
  if (std::strcmp(className, "java.lang.Object") == 0 && nameLength == 6 && std::strncmp(name, "<init>", 6) == 0) {
    return false;
  }
  return state == 1;
}

} // namespace mervolant

#include "wiring/VmDetection.h"

#include <cstring>
#include <string>

namespace mervolant {

namespace {

bool beginsWith(const char* text, const char* prefix) {
  return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Leading decimal digits as a number (bounded so it cannot overflow).
int leadingNumber(const std::string& text) {
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    if (value > 100000) break;
    value = value * 10 + (c - '0');
  }
  return value;
}

} // namespace

int javaMajorVersion(const char* specVersion) {
  if (specVersion == nullptr) return 0;
  std::string text(specVersion);
  if (text.compare(0, 2, "1.") == 0) {
    std::string rest = text.substr(2);
    return leadingNumber(rest.substr(0, rest.find('.')));
  }
  std::size_t cut = text.find('.');
  if (cut == std::string::npos) cut = text.find('-');
  return leadingNumber(text.substr(0, cut));
}

VmTraits detectVm(const char* vmName, const char* vmVersion, const char* specificationVersion,
                  std::optional<jint> jvmtiVersion) {
  VmTraits t;
  if (beginsWith(vmName, "IBM")) {
    t.ibm = true;
  } else if (beginsWith(vmName, "Oracle JRockit")) {
    t.jrockit = true;
  }
  t.java9Plus = javaMajorVersion(specificationVersion) >= 9;
  if (jvmtiVersion) {
    unsigned v = static_cast<unsigned>(*jvmtiVersion);
    unsigned major = (v >> 16) & 0x0FFF;
    unsigned minor = (v >> 8) & 0xFF;
    unsigned micro = v & 0xFF;
    if ((minor >= 1 || major > 1) && vmVersion != nullptr && !beginsWith(vmVersion, "1.5")) {
      t.jvmti11 = true;
      t.fullJvmti11 = !t.ibm;
    }
    t.jvmti123 = major > 1 || minor > 2 || (minor == 2 && micro >= 3);
  }
  return t;
}

bool jniInterceptionFor(const char* vmVersion, bool optionOn, bool* printDisabled) {
  *printDisabled = false;
  if (vmVersion == nullptr) return optionOn;
  if (beginsWith(vmVersion, "1.5.0_01-") || beginsWith(vmVersion, "1.5.0_02-") || beginsWith(vmVersion, "1.5.0-")) {
    *printDisabled = !optionOn;
    return optionOn;
  }
  return true;
}

} // namespace mervolant

#pragma once

// Detection of the kind and version of the VM from its system properties and
// the JVMTI version number. Pure functions of their inputs.

#include <optional>

#include <jvmti.h>

namespace mervolant {

struct VmTraits {
  bool ibm = false;            // java.vm.name begins with "IBM"
  bool jrockit = false;        // java.vm.name begins with "Oracle JRockit" (not on IBM)
  bool java9Plus = false;      // java.vm.specification.version gives 9 or later
  bool jvmti11 = false;        // JVMTI above 1.0 and java.vm.version not "1.5..."
  bool fullJvmti11 = false;    // JVMTI 1.1 on a VM that is not IBM
  bool jvmti123 = false;       // JVMTI 1.2.3 or later
};

// The major Java version of a java.vm.specification.version text: "1.8" gives
// 8, "9" and "9-ea" give 9, "11.0.2" gives 11; 0 for a null or unreadable text.
int javaMajorVersion(const char* specificationVersion);

// The traits of a VM. Null texts stand for properties that could not be
// read; `jvmtiVersion` is empty when GetVersionNumber failed.
VmTraits detectVm(const char* vmName, const char* vmVersion, const char* specificationVersion,
                  std::optional<jint> jvmtiVersion);

// Whether JNI allocation interception is turned on for a VM with this
// java.vm.version (null: the property could not be read). The early 1.5.0
// builds keep the option's setting; `printDisabled` tells whether the message
// that it stays off is due.
bool jniInterceptionFor(const char* vmVersion, bool optionOn, bool* printDisabled);

} // namespace mervolant

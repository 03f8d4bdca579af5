#pragma once

// What the agent asks of JVMTI: the capability requests in their order and the
// events it enables. Pure functions of the VM traits and the options; the
// wiring in JvmtiEvents.cpp carries the plan out.

#include <vector>

#include <jvmti.h>

namespace mervolant {

enum class CapabilityStep {
  Profiling,        // the profiling capabilities (a banner when refused)
  ClassHook,        // can_generate_all_class_hook_events
  Exception,        // can_generate_exception_events
  NativePrefix,     // can_set_native_method_prefix, then the prefix is set
  Retransform,      // can_retransform_classes
  RetransformAny,   // can_retransform_any_class
  EarlyClassHook,   // can_generate_early_class_hook_events
};

struct CapabilityRequest {
  CapabilityStep step;
  // True: the request starts from the capabilities already held; false: it
  // goes on with the set of the previous request (bits of that step kept).
  bool freshSet;
  jvmtiCapabilities add;
};

struct PlanInputs {
  bool attach = false;
  bool java9Plus = false;
  bool jvmti11 = false;
  bool ibm = false;
  bool disableNativeInstrumentation = false;
};

std::vector<CapabilityRequest> planCapabilities(const PlanInputs& in);

struct EventSetting {
  jvmtiEvent event;
  jvmtiEventMode mode;
};

// The events in the order they are switched: the nine always enabled, then
// the four monitor events, enabled when thread profiling or monitor recording
// is on, else disabled.
std::vector<EventSetting> planEvents(bool threadProfiling, bool monitorRecording);

// Bitwise union of two capability sets.
jvmtiCapabilities unionOf(const jvmtiCapabilities& a, const jvmtiCapabilities& b);

} // namespace mervolant

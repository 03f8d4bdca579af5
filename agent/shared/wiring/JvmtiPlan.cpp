/*
 * Decides which capabilities to request and which events to switch, as ordered lists built without
 * calling the VM. The capabilities are split into steps, so the caller can handle the refusal of
 * an optional one apart from the main profiling set. The caller merges each step into its working
 * set with unionOf.
 */
#include "wiring/JvmtiPlan.h"

#include <cstring>

namespace mervolant {

// The capability struct consists of bit-fields, which cannot be addressed or looped over, so the
// union is made on byte copies. Bytes 0x01 and 0x08 give 0x09.
jvmtiCapabilities unionOf(const jvmtiCapabilities& a, const jvmtiCapabilities& b) {
  unsigned char x[sizeof(jvmtiCapabilities)];
  unsigned char y[sizeof(jvmtiCapabilities)];
  std::memcpy(x, &a, sizeof x);
  std::memcpy(y, &b, sizeof y);
  for (std::size_t i = 0; i < sizeof x; ++i) x[i] |= y[i];
  jvmtiCapabilities r;
  std::memcpy(&r, x, sizeof r);
  return r;
}

std::vector<CapabilityRequest> planCapabilities(const PlanInputs& in) {
  std::vector<CapabilityRequest> plan;
  jvmtiCapabilities c;

  // The same variable serves each step and is cleared first, otherwise bits of an earlier step
  // would leak into the next request.
  std::memset(&c, 0, sizeof c);
  c.can_tag_objects = 1;
  c.can_get_monitor_info = 1;
  c.can_generate_monitor_events = 1;
  c.can_generate_object_free_events = 1;
  c.can_get_line_numbers = 1;
  c.can_get_current_thread_cpu_time = 1;
  c.can_get_thread_cpu_time = 1;
  c.can_generate_vm_object_alloc_events = 1;
  c.can_generate_native_method_bind_events = 1;
  if (!in.attach) c.can_get_current_contended_monitor = 1;
  if (in.attach || in.java9Plus) {
    c.can_get_bytecodes = 1;
    c.can_get_constant_pool = 1;
  }
  plan.push_back({CapabilityStep::Profiling, true, c});

  std::memset(&c, 0, sizeof c);
  c.can_generate_all_class_hook_events = 1;
  plan.push_back({CapabilityStep::ClassHook, true, c});

  std::memset(&c, 0, sizeof c);
  c.can_generate_exception_events = 1;
  plan.push_back({CapabilityStep::Exception, true, c});

  if (in.jvmti11) {
    // Marks the first request of this group as the one that starts from the held capabilities.
    // With native instrumentation on and no IBM VM the flags are true, false, false; with it
    // disabled, Retransform comes first and gets true.
    bool fresh = true;
    if (!in.disableNativeInstrumentation) {
      std::memset(&c, 0, sizeof c);
      c.can_set_native_method_prefix = 1;
      plan.push_back({CapabilityStep::NativePrefix, fresh, c});
      fresh = false;
    }
    if (!in.ibm) {
      std::memset(&c, 0, sizeof c);
      c.can_retransform_classes = 1;
      plan.push_back({CapabilityStep::Retransform, fresh, c});
      std::memset(&c, 0, sizeof c);
      c.can_retransform_any_class = 1;
      plan.push_back({CapabilityStep::RetransformAny, false, c});
    }
  }

  // This capability exists from Java 9 on and concerns the primordial phase, which is over when an
  // agent attaches.
  if (!in.attach && in.java9Plus) {
    std::memset(&c, 0, sizeof c);
    c.can_generate_early_class_hook_events = 1;
    plan.push_back({CapabilityStep::EarlyClassHook, true, c});
  }
  return plan;
}

std::vector<EventSetting> planEvents(bool threadProfiling, bool monitorRecording) {
  std::vector<EventSetting> events;
  for (jvmtiEvent e : {JVMTI_EVENT_VM_INIT, JVMTI_EVENT_VM_DEATH, JVMTI_EVENT_THREAD_START, JVMTI_EVENT_THREAD_END,
                       JVMTI_EVENT_CLASS_FILE_LOAD_HOOK, JVMTI_EVENT_CLASS_PREPARE, JVMTI_EVENT_CLASS_LOAD,
                       JVMTI_EVENT_NATIVE_METHOD_BIND, JVMTI_EVENT_OBJECT_FREE}) {
    events.push_back({e, JVMTI_ENABLE});
  }
  // The monitor events are listed even when off, so the plan has 9 + 4 = 13 entries either way and
  // carrying it out sets their mode explicitly.
  jvmtiEventMode monitorMode = (threadProfiling || monitorRecording) ? JVMTI_ENABLE : JVMTI_DISABLE;
  for (jvmtiEvent e : {JVMTI_EVENT_MONITOR_CONTENDED_ENTER, JVMTI_EVENT_MONITOR_CONTENDED_ENTERED,
                       JVMTI_EVENT_MONITOR_WAITED, JVMTI_EVENT_MONITOR_WAIT}) {
    events.push_back({e, monitorMode});
  }
  return events;
}

} // namespace mervolant

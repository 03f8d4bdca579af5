#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "wiring/JvmtiPlan.h"

namespace mervolant {
namespace {

using Steps = std::vector<CapabilityStep>;

Steps stepsOf(const std::vector<CapabilityRequest>& plan) {
  Steps s;
  for (const CapabilityRequest& r : plan) s.push_back(r.step);
  return s;
}

const jvmtiCapabilities& profilingSet(const std::vector<CapabilityRequest>& plan) { return plan.at(0).add; }

TEST(JvmtiPlan, ProfilingCapabilitiesByAttachAndJavaVersion) {
  struct Case {
    bool attach, java9;
    bool contended, bytecodes;
  } cases[] = {
      {false, false, true, false},  // load on Java 8
      {true, false, false, true},   // attach on Java 8
      {false, true, true, true},    // load on Java 9+
      {true, true, false, true},
  };
  for (const Case& c : cases) {
    PlanInputs in;
    in.attach = c.attach;
    in.java9Plus = c.java9;
    in.jvmti11 = true;
    std::vector<CapabilityRequest> plan = planCapabilities(in);
    const jvmtiCapabilities& set = profilingSet(plan);
    SCOPED_TRACE(std::string(c.attach ? "attach" : "load") + (c.java9 ? " 9+" : " 8"));
    EXPECT_EQ(set.can_get_current_contended_monitor, c.contended ? 1u : 0u);
    EXPECT_EQ(set.can_get_bytecodes, c.bytecodes ? 1u : 0u);
    EXPECT_EQ(set.can_get_constant_pool, c.bytecodes ? 1u : 0u);
    EXPECT_EQ(set.can_tag_objects, 1u);
    EXPECT_EQ(set.can_generate_object_free_events, 1u);
    EXPECT_EQ(set.can_generate_native_method_bind_events, 1u);
    EXPECT_EQ(set.can_suspend, 0u);
  }
}

TEST(JvmtiPlan, StepsByVm) {
  using S = CapabilityStep;
  struct Case {
    const char* what;
    PlanInputs in;
    Steps steps;
  } cases[] = {
      {"load, Java 17", {false, true, true, false, false},
       {S::Profiling, S::ClassHook, S::Exception, S::NativePrefix, S::Retransform, S::RetransformAny,
        S::EarlyClassHook}},
      {"attach, Java 17", {true, true, true, false, false},
       {S::Profiling, S::ClassHook, S::Exception, S::NativePrefix, S::Retransform, S::RetransformAny}},
      {"load, Java 8", {false, false, true, false, false},
       {S::Profiling, S::ClassHook, S::Exception, S::NativePrefix, S::Retransform, S::RetransformAny}},
      {"no native instrumentation still retransforms", {false, false, true, false, true},
       {S::Profiling, S::ClassHook, S::Exception, S::Retransform, S::RetransformAny}},
      {"IBM: no retransformation", {false, false, true, true, false},
       {S::Profiling, S::ClassHook, S::Exception, S::NativePrefix}},
      {"JVMTI 1.0 (a 1.5 VM)", {false, false, false, false, false}, {S::Profiling, S::ClassHook, S::Exception}},
  };
  for (const Case& c : cases) EXPECT_EQ(stepsOf(planCapabilities(c.in)), c.steps) << c.what;
}

TEST(JvmtiPlan, OneSetForTheJvmti11Step) {
  PlanInputs in;
  in.jvmti11 = true;
  std::vector<CapabilityRequest> plan = planCapabilities(in);
  ASSERT_EQ(plan.size(), 6u);
  // The prefix request starts from the held set; both retransformation
  // requests go on with it, so the last one carries all three bits.
  EXPECT_TRUE(plan[3].freshSet);
  EXPECT_FALSE(plan[4].freshSet);
  EXPECT_FALSE(plan[5].freshSet);
  jvmtiCapabilities all;
  std::memset(&all, 0, sizeof all);
  for (int i = 3; i < 6; ++i) all = unionOf(all, plan[i].add);
  EXPECT_EQ(all.can_set_native_method_prefix, 1u);
  EXPECT_EQ(all.can_retransform_classes, 1u);
  EXPECT_EQ(all.can_retransform_any_class, 1u);
  in.disableNativeInstrumentation = true;
  EXPECT_TRUE(planCapabilities(in)[3].freshSet);
}

TEST(JvmtiPlan, EventsInOrderWithMonitorEventsByProfiling) {
  for (bool threadProfiling : {false, true}) {
    for (bool monitorRecording : {false, true}) {
      std::vector<EventSetting> events = planEvents(threadProfiling, monitorRecording);
      ASSERT_EQ(events.size(), 13u);
      const jvmtiEvent order[] = {JVMTI_EVENT_VM_INIT,
                                  JVMTI_EVENT_VM_DEATH,
                                  JVMTI_EVENT_THREAD_START,
                                  JVMTI_EVENT_THREAD_END,
                                  JVMTI_EVENT_CLASS_FILE_LOAD_HOOK,
                                  JVMTI_EVENT_CLASS_PREPARE,
                                  JVMTI_EVENT_CLASS_LOAD,
                                  JVMTI_EVENT_NATIVE_METHOD_BIND,
                                  JVMTI_EVENT_OBJECT_FREE,
                                  JVMTI_EVENT_MONITOR_CONTENDED_ENTER,
                                  JVMTI_EVENT_MONITOR_CONTENDED_ENTERED,
                                  JVMTI_EVENT_MONITOR_WAITED,
                                  JVMTI_EVENT_MONITOR_WAIT};
      jvmtiEventMode monitorMode = (threadProfiling || monitorRecording) ? JVMTI_ENABLE : JVMTI_DISABLE;
      for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(events[i].event, order[i]);
        EXPECT_EQ(events[i].mode, i < 9 ? JVMTI_ENABLE : monitorMode) << i;
      }
    }
  }
}

} // namespace
} // namespace mervolant

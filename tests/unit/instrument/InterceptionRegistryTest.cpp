#include "instrument/InterceptionRegistry.h"

#include <gtest/gtest.h>

#include "InstrumentTestSupport.h"
#include "core/LiveProfilingSession.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "instrument/ClassHierarchyNode.h"
#include "runtime/MethodKey.h"

using namespace mervolant;

namespace {

InterceptionList* listFor(const char* name, const char* signature) {
  MethodKey key;
  key.name = name;
  key.nameLength = std::int32_t(std::strlen(name));
  key.signature = signature;
  key.signatureLength = std::int32_t(std::strlen(signature));
  return interceptionMap().get(&key);
}

std::vector<std::int32_t> idsOf(const InterceptionList* list) {
  std::vector<std::int32_t> ids;
  if (list != nullptr) {
    for (const Interception* i : *list) ids.push_back(i->id);
  }
  return ids;
}

// Settings with some probes on, installed in the live session for a test.
struct ScopedSettings {
  SessionSettings settings;
  SessionSettings* saved;
  ScopedSettings() : saved(gSession->_settings) { gSession->_settings = &settings; }
  ~ScopedSettings() { gSession->_settings = saved; }
};

TEST(InterceptionRegistry, BuiltinsComeFirstInRowOrder) {
  registerBuiltinInterceptions();
  // A Java record, so that clearInterceptions takes it away again.
  registerInterception("java/lang/Thread", "start", "()V", 3, INTERCEPT_JAVA, nullptr, nullptr, nullptr, 0, nullptr,
                       0, nullptr);
  EXPECT_EQ(idsOf(listFor("start", "()V")), (std::vector<std::int32_t>{-9, -6, 3}));
  EXPECT_EQ(idsOf(listFor("read", "([BII)I")), (std::vector<std::int32_t>{-12, -10, -10}));
  const Interception* setName = (*listFor("setName", "(Ljava/lang/String;)V"))[0];
  EXPECT_STREQ(setName->calleeClass, "com/mervolant/agent/callee/PM6Callee");
  ASSERT_NE(setName->enterArgs, nullptr);
  EXPECT_EQ(setName->enterArgCount, 1);
  EXPECT_EQ(setName->enterArgs[0], 0);
  // "none" is an empty list, not a missing one.
  ASSERT_NE(setName->exitArgs, nullptr);
  EXPECT_EQ(setName->exitArgCount, 0);
  clearInterceptions();
}

TEST(InterceptionRegistry, EmptyTargetsAndAnyDescriptor) {
  std::int32_t classes = classInterceptionMap().count();
  registerInterception("", nullptr, nullptr, 4, INTERCEPT_JAVA, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr);
  EXPECT_EQ(classInterceptionMap().count(), classes);
  registerInterception("", "anyTarget", "()V", 4, INTERCEPT_JAVA, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr);
  EXPECT_TRUE(hasInterception(nullptr, "some/Class", "anyTarget", "()V", nullptr));
  registerInterception("a/B", "anyDescriptor", "*", 4, INTERCEPT_JAVA, nullptr, nullptr, nullptr, 0, nullptr, 0,
                       nullptr);
  EXPECT_TRUE(hasInterception(nullptr, "a/B", "anyDescriptor", "(IJ)Ljava/lang/String;", nullptr));
  EXPECT_FALSE(hasInterception(nullptr, "a/C", "anyDescriptor", "()V", nullptr));
  clearInterceptions();
}

// The method keys of a class-level registration belong to it: a
// registration that names neither a class nor a method is dropped with its
// keys, and a cleared one frees them.
TEST(InterceptionRegistry, DroppedAndClearedRegistrationsFreeTheirMethodKeys) {
  auto keys = [] {
    auto* set = new MethodKeySet();
    for (const char* name : {"run", "call"}) {
      MethodKey* key = createMethodKey(name, "()V");
      set->put(key, key);
    }
    return set;
  };
  registerBuiltinInterceptions();  // their keys stay
  const std::int64_t before = liveMethodKeyCount();
  registerInterception(nullptr, nullptr, nullptr, 4, INTERCEPT_JAVA | INTERCEPT_SUBTYPES, nullptr, nullptr, nullptr,
                       0, nullptr, 0, keys());
  registerInterception("", nullptr, nullptr, 4, INTERCEPT_JAVA | INTERCEPT_SUBTYPES, nullptr, nullptr, nullptr, 0,
                       nullptr, 0, keys());
  EXPECT_EQ(liveMethodKeyCount(), before);
  registerInterception("a/Keyed", nullptr, nullptr, 4, INTERCEPT_JAVA | INTERCEPT_SUBTYPES, nullptr, nullptr, nullptr,
                       0, nullptr, 0, keys());
  EXPECT_EQ(liveMethodKeyCount(), before + 2);
  clearInterceptions();
  EXPECT_EQ(liveMethodKeyCount(), before);
}

TEST(InterceptionRegistry, MatchingRules) {
  ScopedSettings scoped;
  scoped.settings.probes[1] = true;
  ClassHierarchyNode object("java/lang/Object", 16);
  object.known = true;
  ClassHierarchyNode base("a/Base", 6);
  base.known = true;
  base.superNode = &object;
  ClassHierarchyNode derived("a/Derived", 9);
  derived.known = true;
  derived.superNode = &base;
  ClassHierarchyNode unloaded("a/NotLoaded", 11);  // named by a subclass, not recorded yet
  ClassHierarchyNode open("a/Open", 6);
  open.known = true;
  open.superNode = &unloaded;

  bool ibm = gIbmVm, jvmti11 = gJvmti11, attached = gAttached, jvmti123 = gJvmti123;
  gJvmti11 = true;
  struct Case {
    std::int32_t id;
    std::uint32_t flags;
    const char* target;
    ClassHierarchyNode* node;
    const char* className;
    bool match;
    bool governed;
    bool pending;
  } cases[] = {
      {5, INTERCEPT_JAVA, "a/Derived", &derived, "a/Derived", true, false, false},
      {5, INTERCEPT_JAVA, "a/Derived", &derived, "a/Derive", false, false, false},
      {5, INTERCEPT_MATCH_SUBSTRING | INTERCEPT_JAVA, "Deri", &derived, "a/Derived", true, false, false},
      {-1, 0, "a/Derived", &derived, "a/Derived", true, true, false},   // probe 1 on
      {-2, 0, "a/Derived", &derived, "a/Derived", false, true, false},  // probe 2 off
      {-5, INTERCEPT_ALWAYS_ACTIVE, "a/Derived", &derived, "a/Derived", false, false, false},
      {-6, 0, "a/Derived", &derived, "a/Derived", true, true, false},
      {3, INTERCEPT_SUBTYPES, "a/Base", &derived, "a/Derived", true, true, false},
      {3, INTERCEPT_SUBTYPES, "a/Other", &derived, "a/Derived", false, false, false},
      {3, INTERCEPT_SUBTYPES, "a/Base", &open, "a/Open", true, true, true},
      {3, INTERCEPT_SUBTYPES_ASSUME_MATCH, "a/Base", &open, "a/Open", true, true, false},
  };
  for (const Case& c : cases) {
    Interception i(c.id, c.flags, c.target, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr);
    bool governed = false;
    const char* pending = nullptr;
    EXPECT_EQ(i.matches(c.node, c.className, &governed, &pending), c.match) << c.id << " " << c.target;
    EXPECT_EQ(governed, c.governed) << c.id << " " << c.target;
    EXPECT_EQ(pending != nullptr, c.pending) << c.id << " " << c.target;
  }
  Interception file(-10, 0x10000, "java/io/FileInputStream", nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr);
  bool governed = false;
  const char* pending = nullptr;
  EXPECT_TRUE(file.matches(nullptr, "java/io/FileInputStream", &governed, &pending));
  gIbmVm = true;
  EXPECT_FALSE(file.matches(nullptr, "java/io/FileInputStream", &governed, &pending));
  gIbmVm = false;
  gAttached = true;
  gJvmti123 = false;
  EXPECT_FALSE(file.matches(nullptr, "java/io/FileInputStream", &governed, &pending));
  gIbmVm = ibm, gJvmti11 = jvmti11, gAttached = attached, gJvmti123 = jvmti123;
}

TEST(InterceptionRegistry, ClearKeepsBuiltInRecordsOfBothKinds) {
  registerInterception("a/K", "cleared", "()V", 7, INTERCEPT_JAVA, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr);
  registerInterception("a/K", "cleared", "()V", -7, 0, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr);
  registerInterception("a/K", "cleared", "()V", 10003, 0, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr);
  registerInterception("a/K", "cleared", "()V", -14, 0, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr);
  registerInterception("a/Filed", nullptr, nullptr, -2, INTERCEPT_SUBTYPES, nullptr, nullptr, nullptr, 0, nullptr, 0,
                       nullptr);
  registerInterception("a/Filed", nullptr, nullptr, 8, INTERCEPT_JAVA, nullptr, nullptr, nullptr, 0, nullptr, 0,
                       nullptr);
  clearInterceptions();
  EXPECT_EQ(idsOf(listFor("cleared", "()V")), (std::vector<std::int32_t>{-14}));
  String key("a/Filed", 7);
  EXPECT_EQ(idsOf(classInterceptionMap().get(&key)), (std::vector<std::int32_t>{-2}));
  EXPECT_EQ(idsOf(listFor("start", "()V")), (std::vector<std::int32_t>{-9, -6}));
}

TEST(InterceptionRegistry, LoadTimePassGivesBitsAndProbeIds) {
  instrument_test::LoadedClass shapes{"CpuShapes"};
  ScopedSettings scoped;
  ClassHierarchyNode node("CpuShapes", 9);
  registerInterception("CpuShapes", "one", "()I", 12, INTERCEPT_JAVA, nullptr, nullptr, nullptr, 0, nullptr, 0,
                       nullptr);
  registerInterception("CpuShapes", "handler", "*", -3, INTERCEPT_OUTER, nullptr, nullptr, nullptr, 0, nullptr, 0,
                       nullptr);
  std::vector<ProbeIdRecord> probes;
  std::vector<const char*> pending;
  EXPECT_EQ(matchInterceptions(nullptr, &node, "CpuShapes", &probes, &pending, shapes.cf, false), 1);
  // The JNDI probe is off, but the class is recorded for it.
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].id, -3);
  EXPECT_EQ(probes[0].pendingTarget, nullptr);
  scoped.settings.probes[3] = true;
  probes.clear();
  EXPECT_EQ(matchInterceptions(nullptr, &node, "CpuShapes", &probes, &pending, shapes.cf, false), 3);
  EXPECT_EQ(matchInterceptions(nullptr, &node, "CpuShapes", &probes, &pending, shapes.cf, true), 0);
  std::set<std::int32_t> inactive;
  scoped.settings.probes[3] = false;
  EXPECT_FALSE(hasInterception(&node, "CpuShapes", "handler", "()I", &inactive));
  EXPECT_EQ(inactive.count(-3), 1u);
  clearInterceptions();
}

} // namespace

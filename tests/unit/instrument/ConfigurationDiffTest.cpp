#include "instrument/ConfigurationDiff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/ClassData.h"
#include "core/MethodDesc.h"
#include "core/SessionSettings.h"
#include "runtime/IntHashSet.h"

using namespace mervolant;

namespace {

void addSpec(MethodSpecSet& set, const char* cls, const char* method, const char* sig, std::int32_t id = 0) {
  MethodSpec* spec = newMethodSpec(cls, method, sig, false);
  spec->interceptionId = id;
  set.put(spec, spec);
}

MethodSpec* specOf(MethodSpecSet& set, const char* cls, const char* method, const char* sig) {
  MethodSpec probe = methodSpecProbe(cls, method, std::int32_t(std::strlen(method)), sig, std::int32_t(std::strlen(sig)));
  return set.get(&probe);
}

std::vector<std::string> sorted(const ClassNameSet& set) { return std::vector<std::string>(set.begin(), set.end()); }

// Class and method records of a small registry, owned by the fixture.
struct Registry {
  std::vector<std::unique_ptr<ClassData>> classRecords;
  std::vector<std::unique_ptr<MethodDesc>> methodRecords;
  std::vector<ClassData*> classes;
  std::vector<MethodDesc*> methods;

  ClassData* cls(const char* dotted) {
    classRecords.push_back(std::make_unique<ClassData>(dotted, 0));
    classes.push_back(classRecords.back().get());
    return classes.back();
  }
  MethodDesc* method(ClassData* owner, const char* name, const char* sig) {
    methodRecords.push_back(std::make_unique<MethodDesc>());
    MethodDesc* m = methodRecords.back().get();
    m->init(owner, name, int(std::strlen(name)), sig, int(std::strlen(sig)), nullptr, nullptr);
    methods.push_back(m);
    return m;
  }
  RegistryView view() {
    RegistryView v;
    v.methods = &methods;
    v.classes = &classes;
    v.excluded = [](const char* name) { return std::strncmp(name, "java.", 5) == 0; };
    return v;
  }
};

SessionSettings* cpuSettings(std::vector<std::string> filters = {}) {
  auto* s = new SessionSettings();
  s->instrumentationType = 1;
  s->filterStrings = std::move(filters);
  return s;
}

} // namespace

TEST(ConfigurationDiffTest, BuiltinProbesCountAsChangedWhenSwitchedOnOrWhenTheyDiffer) {
  SessionSettings previous;
  SessionSettings next;
  for (bool& on : previous.probes) on = false;
  for (bool& on : next.probes) on = false;
  next.probes[10] = true;
  next.probes[126] = true;
  next.probes[127] = true;  // beyond the built-in interceptors
  std::vector<std::int32_t> ids;
  addBuiltinInterceptors(&ids, nullptr, next);
  // Without previous settings every probe that is on.
  EXPECT_EQ(ids, (std::vector<std::int32_t>{-10, -126}));
  ids.clear();
  previous.probes[3] = true;
  previous.probes[126] = true;
  addBuiltinInterceptors(&ids, &previous, next);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{-3, -10}));
  ids.clear();
  addBuiltinInterceptors(&ids, &next, next);
  EXPECT_TRUE(ids.empty());
}

TEST(ConfigurationDiffTest, MethodSetChangesNameTheClassesOfAddedAndRemovedEntries) {
  SessionSettings previous;
  SessionSettings next;
  addSpec(previous.invocationMethods, "a.Kept", "m", "()V");
  addSpec(next.invocationMethods, "a.Kept", "m", "()V");
  addSpec(next.invocationMethods, "a.Added", "m", "()V");
  addSpec(previous.splitMethods, "b/Removed", "s", "(I)V");
  addSpec(next.complexityMethods, "c.Complex", "n", "(J)V");
  addSpec(previous.ignoredMethods, "d.NotASetThatCounts", "x", "()V");
  ClassNameSet classes;
  collectChangedMethodSetClasses(&classes, &previous, next);
  EXPECT_EQ(sorted(classes), (std::vector<std::string>{"a/Added", "b/Removed", "c/Complex"}));
  // Without previous settings only the new entries count.
  classes.clear();
  collectChangedMethodSetClasses(&classes, nullptr, next);
  EXPECT_EQ(sorted(classes), (std::vector<std::string>{"a/Added", "a/Kept", "c/Complex"}));
  classes.clear();
  collectChangedExceptionalClasses(&classes, previous.splitMethods, next.complexityMethods);
  EXPECT_EQ(sorted(classes), (std::vector<std::string>{"b/Removed", "c/Complex"}));
}

TEST(ConfigurationDiffTest, ClassNamesOfTheUpdateSetsAreBounded) {
  ClassNameSet set;
  std::string longest(kMaxUpdateClassNameLength, 'a');
  longest[3] = '.';
  EXPECT_TRUE(addClassNameToSet(&set, longest.c_str(), longest.size()));
  std::string tooLong(kMaxUpdateClassNameLength + 1, 'b');
  EXPECT_FALSE(addClassNameToSet(&set, tooLong.c_str(), tooLong.size()));
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set.begin()->size(), kMaxUpdateClassNameLength);
  EXPECT_EQ((*set.begin())[3], '/');
}

TEST(ConfigurationDiffTest, SplitIdsAreKeptForKeptEntriesAndCountedOnForNewOnes) {
  SessionSettings previous;
  SessionSettings next;
  addSpec(previous.splitMethods, "a.A", "kept", "()V", 10004);
  addSpec(previous.splitMethods, "a.A", "unassigned", "()V", 0);
  addSpec(next.splitMethods, "a.A", "kept", "()V");
  addSpec(next.splitMethods, "a.A", "unassigned", "()V");
  addSpec(next.splitMethods, "a.A", "fresh", "()V");
  std::int32_t counter = 10001;
  assignMethodSetIndexes(next.splitMethods, &previous.splitMethods, &counter);
  EXPECT_EQ(specOf(next.splitMethods, "a.A", "kept", "()V")->interceptionId, 10004);
  std::int32_t a = specOf(next.splitMethods, "a.A", "unassigned", "()V")->interceptionId;
  std::int32_t b = specOf(next.splitMethods, "a.A", "fresh", "()V")->interceptionId;
  EXPECT_EQ(std::min(a, b), 10001);
  EXPECT_EQ(std::max(a, b), 10002);
  EXPECT_EQ(counter, 10003);
  // Without registration the ids follow the previous entries.
  SessionSettings third;
  addSpec(third.splitMethods, "a.A", "kept", "()V", 99);
  addSpec(third.splitMethods, "a.A", "other", "()V", 98);
  copyMethodSetIndexes(third.splitMethods, &next.splitMethods);
  EXPECT_EQ(specOf(third.splitMethods, "a.A", "kept", "()V")->interceptionId, 10004);
  EXPECT_EQ(specOf(third.splitMethods, "a.A", "other", "()V")->interceptionId, 0);
}

// Which classes a CPU configuration marks against the applied snapshot.
TEST(ConfigurationDiffTest, CpuChangesMarkTheClassesWhoseInstrumentationDiffers) {
  Registry r;
  ClassData* app = r.cls("com.app.Service");
  ClassData* lib = r.cls("org.lib.Helper");
  ClassData* caller = r.cls("com.app.Caller");
  ClassData* jdk = r.cls("java.util.List");
  MethodDesc* serve = r.method(app, "serve", "(I)V");
  MethodDesc* help = r.method(lib, "help", "()V");
  r.method(jdk, "size", "()I");
  help->addCallSiteClass(caller);

  std::unique_ptr<SessionSettings> applied(cpuSettings({"+com.app.", "+org.lib."}));
  struct Case {
    const char* what;
    std::vector<std::string> filters;
    bool lineNumbers;
    const char* ignoredClass;  // dotted, with method help ()V or serve (I)V
    const char* exceptionalClass;
    std::vector<std::string> marked;
    bool all;
    std::vector<std::string> changedClasses;
  };
  const Case cases[] = {
      {"unchanged", {"+com.app.", "+org.lib."}, false, nullptr, nullptr, {}, false, {}},
      {"line numbers", {"+com.app.", "+org.lib."}, true, nullptr, nullptr, {}, true, {}},
      // The class of a method whose filter state changes, and the classes
      // whose calls of it were instrumented.
      {"a package leaves the filters", {"+com.app."}, false, nullptr, nullptr, {"com/app/Caller", "org/lib/Helper"},
       false, {}},
      {"an ignored method marks its class and its callers", {"+com.app.", "+org.lib."}, false, "org.lib.Helper",
       nullptr, {"com/app/Caller", "org/lib/Helper"}, false, {}},
      {"an exceptional method", {"+com.app.", "+org.lib."}, false, nullptr, "com/app/Service",
       {"com/app/Service"}, false, {"com/app/Service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    help->addCallSiteClass(caller);
    CpuSettingsSnapshot snapshot;
    snapshot.save(applied->filterStrings, *applied);
    std::unique_ptr<SessionSettings> next(cpuSettings(c.filters));
    next->lineNumbers = c.lineNumbers;
    if (c.ignoredClass != nullptr) addSpec(next->ignoredMethods, c.ignoredClass, "help", "()V");
    if (c.exceptionalClass != nullptr) {
      MethodSpec* spec = newMethodSpec(c.exceptionalClass, "serve", "(I)V", true);
      next->exceptionalMethods.put(spec, spec);
    }
    UpdatePlan plan;
    plan.cpuWanted = true;
    planCpuChanges(&plan, *next, next->filterStrings, snapshot, r.view());
    EXPECT_EQ(sorted(plan.markedClassNames), c.marked);
    EXPECT_EQ(plan.retransformAll, c.all);
    EXPECT_EQ(sorted(plan.changedMethodClasses), c.changedClasses);
    EXPECT_EQ(plan.isEmpty(), c.marked.empty() && !c.all && c.changedClasses.empty());
  }
  // A marked method's callers are marked once: the set is emptied.
  CpuSettingsSnapshot snapshot;
  snapshot.save(applied->filterStrings, *applied);
  std::unique_ptr<SessionSettings> next(cpuSettings({"+com.app."}));
  UpdatePlan plan;
  plan.cpuWanted = true;
  planCpuChanges(&plan, *next, next->filterStrings, snapshot, r.view());
  EXPECT_EQ(help->callSiteClasses()->count(), 0);
  (void)serve;
}

TEST(ConfigurationDiffTest, WithoutASnapshotEveryClassIsRetransformedAndWithoutCpuNone) {
  Registry r;
  std::unique_ptr<SessionSettings> next(cpuSettings());
  CpuSettingsSnapshot none;
  UpdatePlan plan;
  plan.cpuWanted = true;
  planCpuChanges(&plan, *next, next->filterStrings, none, r.view());
  EXPECT_TRUE(plan.retransformAll);
  UpdatePlan sampling;
  planCpuChanges(&sampling, *next, next->filterStrings, none, r.view());
  EXPECT_TRUE(sampling.isEmpty());
  EXPECT_FALSE(wantsCpuInstrumentation(SessionSettings()));
}

TEST(ConfigurationDiffTest, ReasonsOfALoadedClass) {
  std::vector<ProbeIdRecord> certain = {{-10, nullptr}};
  std::vector<ProbeIdRecord> open = {{-10, "javax/servlet/Servlet"}};
  auto subclass = [](const char* target) { return std::strcmp(target, "javax/servlet/Servlet") == 0; };
  auto notSubclass = [](const char*) { return false; };
  struct Case {
    const char* what;
    bool all, util, firstAttach;
    const char* name;
    bool isInterface, excluded, filtered, pending, lambda;
    const std::vector<ProbeIdRecord>* ids;
    bool subclassOfTarget;
    unsigned reasons;
  };
  const Case cases[] = {
      {"everything, ordinary class", true, false, false, "a/B", false, false, false, false, false, nullptr, false,
       REASON_MARKED},
      {"everything, excluded class", true, false, false, "java/x/Y", false, true, false, false, false, nullptr, false,
       0},
      {"everything, filtered class", true, false, false, "a/F", false, false, true, false, false, nullptr, false, 0},
      {"marked by name, even filtered", false, false, false, "a/Marked", false, false, true, false, false, nullptr,
       false, REASON_MARKED},
      {"lambda classes never", true, false, false, "a/B$$Lambda$1", false, false, false, false, true, nullptr, false,
       0},
      {"interfaces: only marks", false, true, false, "a/Changed", true, false, false, true, false, &certain, false, 0},
      {"special class parked", false, false, false, "a/Jsp", false, false, false, true, false, nullptr, false,
       REASON_SPECIAL_PENDING},
      {"LockSupport when its handling changes", false, true, false, "java/util/concurrent/locks/LockSupport", false,
       true, false, false, false, nullptr, false, REASON_LOCK_SUPPORT},
      {"a method set names the class", false, false, false, "a/Changed", false, false, false, false, false, nullptr,
       false, REASON_METHODS_CHANGED},
      {"probe 10 switched", false, false, false, "a/P", false, false, false, false, false, &certain, false,
       REASON_INTERCEPTIONS_CHANGED},
      {"open target, later configuration", false, false, false, "a/P", false, false, false, false, false, &open,
       false, REASON_INTERCEPTIONS_CHANGED},
      {"open target at attach, a subclass", false, false, true, "a/P", false, false, false, false, false, &open, true,
       REASON_INTERCEPTIONS_CHANGED},
      {"open target at attach, no subclass", false, false, true, "a/P", false, false, false, false, false, &open,
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdatePlan plan;
    plan.cpuWanted = true;
    plan.retransformAll = c.all;
    plan.utilConcurrentChanged = c.util;
    plan.firstAttach = c.firstAttach;
    plan.markedClassNames.insert("a/Marked");
    plan.changedMethodClasses.insert("a/Changed");
    plan.changedInterceptorIds = {-10};
    LoadedClassFacts facts;
    facts.name = c.name;
    facts.isInterface = c.isInterface;
    facts.excludedPackage = c.excluded;
    facts.filtered = c.filtered;
    facts.pendingSpecial = c.pending;
    facts.lambdaOrInvoke = c.lambda;
    facts.interceptionIds = c.ids;
    if (c.subclassOfTarget) {
      facts.isSubclassOf = subclass;
    } else {
      facts.isSubclassOf = notSubclass;
    }
    EXPECT_EQ(classUpdateReasons(plan, facts), c.reasons);
  }
}

namespace {

// A raw constant pool (as JVMTI gives it: the entries without the count).
struct Pool {
  std::vector<std::uint8_t> bytes;
  std::int32_t count = 1;

  std::uint16_t utf8(const char* s) {
    bytes.push_back(1);
    u16(std::uint16_t(std::strlen(s)));
    bytes.insert(bytes.end(), s, s + std::strlen(s));
    return std::uint16_t(count++);
  }
  std::uint16_t entry(std::uint8_t tag, std::vector<std::uint8_t> body, int slots = 1) {
    bytes.push_back(tag);
    bytes.insert(bytes.end(), body.begin(), body.end());
    std::uint16_t index = std::uint16_t(count);
    count += slots;
    return index;
  }
  void u16(std::uint16_t v) {
    bytes.push_back(std::uint8_t(v >> 8));
    bytes.push_back(std::uint8_t(v));
  }
  static std::vector<std::uint8_t> two(std::uint16_t a, std::uint16_t b) {
    return {std::uint8_t(a >> 8), std::uint8_t(a), std::uint8_t(b >> 8), std::uint8_t(b)};
  }
  // A Methodref of (name, descriptor) on class index 1.
  void methodref(const char* name, const char* descriptor) {
    std::uint16_t n = utf8(name);
    std::uint16_t d = utf8(descriptor);
    std::uint16_t nt = entry(12, two(n, d));
    entry(10, two(1, nt));
  }
  bool scan() const { return scanForSleepAndParkCalls(count, bytes.data(), bytes.size()); }
};

} // namespace

TEST(ConfigurationDiffTest, ConstantPoolScanFindsSleepAndParkCallsPastEveryValidTag) {
  struct Case {
    const char* what;
    const char* name;
    const char* descriptor;
    bool dynamic;
    bool found;
  };
  const Case cases[] = {
      {"sleep", "sleep", "(J)V", false, true},
      {"park", "park", "(ZJ)V", false, true},
      {"sleep with another descriptor", "sleep", "(JI)V", false, false},
      {"behind CONSTANT_Dynamic and module entries", "park", "(ZJ)V", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pool p;
    p.entry(7, {0, 2});           // Class
    p.utf8("Owner");
    p.entry(5, std::vector<std::uint8_t>(8, 0), 2);  // Long takes two slots
    if (c.dynamic) {
      p.entry(17, Pool::two(0, 1));  // Dynamic
      p.entry(19, {0, 2});           // Module
      p.entry(20, {0, 2});           // Package
      p.entry(15, {6, 0, 1});        // MethodHandle
    }
    p.methodref(c.name, c.descriptor);
    EXPECT_EQ(p.scan(), c.found);
  }
  // A tag that no class file has ends the scan; a truncated pool too.
  Pool bad;
  bad.entry(2, {0, 0});
  bad.methodref("sleep", "(J)V");
  EXPECT_FALSE(bad.scan());
  Pool cut;
  cut.methodref("sleep", "(J)V");
  EXPECT_FALSE(scanForSleepAndParkCalls(cut.count, cut.bytes.data(), cut.bytes.size() - 3));
}

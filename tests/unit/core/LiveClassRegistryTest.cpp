// The live class registry in an embedded JVM: records of loaded classes by
// their tags, class and package nodes, method records by jmethodID, lambda
// base indexes, the load information's class part and registration from
// several threads at once.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <jvmti.h>

#include "RegistryTestSupport.h"
#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/LockSet.h"
#include "core/MethodDesc.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "support/EmbeddedJvm.h"

namespace mervolant {
namespace {

using test::readName;
using test::readerOver;
using test::written;

// The agent's state for the embedded JVM: its JVMTI environment with
// tagging, the start-up monitor standing in for the lock set, settings and
// the live class part. Built once per process.
LiveClassProfilingSession* liveRegistry() {
  // A static inside the function: the first caller builds the state and later ones get the same
  // pointer. If a step fails, the null is kept as well, and each later test of the fixture then
  // stops in SetUp.
  static LiveClassProfilingSession* part = [] {
    jvmtiEnv* ti = nullptr;
    if (test::embeddedJvm()->GetEnv(reinterpret_cast<void**>(&ti), JVMTI_VERSION_1_2) != JNI_OK) return
        static_cast<LiveClassProfilingSession*>(nullptr);
    jvmtiCapabilities caps;
    // AddCapabilities asks for each bit that is set, so the struct has to be cleared first;
    // leftover stack bytes could request capabilities that the VM refuses.
    std::memset(&caps, 0, sizeof caps);
    caps.can_tag_objects = 1;
    if (ti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return static_cast<LiveClassProfilingSession*>(nullptr);
    // Published after tagging is granted and before the session part is built, so code that goes
    // through gJvmtiEnv finds an environment that can tag.
    gJvmtiEnv.store(ti);
    createStartupMonitor(ti);
    gSession->_settings = new SessionSettings();
    // Never deleted: the class records and the tags on the VM's classes are shared by the tests
    // until the process ends.
    return new LiveClassProfilingSession(gSession);
  }();
  return part;
}

class LiveRegistry : public test::JvmTest {
 protected:
  void SetUp() override {
    JvmTest::SetUp();
    part = liveRegistry();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use part without
    // checking it.
    ASSERT_NE(part, nullptr) << "no JVMTI environment with tagging";
  }
  // Finds or makes the record of a class given in the slashed form. The first flag asks for its
  // fields, the second allows a record to be created.
  ClassData* record(const char* name) {
    jclass c = findClass(name);
    return getClassData(c, env(), true, true, nullptr);
  }
  // Tags belong to one JVMTI environment, so the tests have to read and set them through the one
  // that the registry uses.
  jvmtiEnv* ti() const { return jvmti(); }
  LiveClassProfilingSession* part = nullptr;
};

// The pseudo-classes take the first seven places in this order and real classes come after them,
// which is why the size is checked with at least: earlier tests may have added some. None of the
// seven has a class node.
TEST_F(LiveRegistry, StartsWithThePseudoClassesAndTheMergedNodeMethods) {
  const char* names[] = {"_mervolant_annotation_class", "_mervolant_split_filtered", "_mervolant_split_unfiltered",
                         "_mervolant_split_script",     "_mervolant_cumul_class",    "_mervolant_unrecorded_class",
                         "_mervolant_filtered_class"};
  const std::uint32_t kinds[] = {50, 51, 52, 53, 80, 81, 82};
  ASSERT_GE(part->classes().size(), 7u);
  for (int i = 0; i < 7; ++i) {
    EXPECT_STREQ(part->classes()[static_cast<std::size_t>(i)]->_name, names[i]);
    EXPECT_EQ(part->classes()[static_cast<std::size_t>(i)]->_kind, kinds[i]);
    EXPECT_EQ(part->classes()[static_cast<std::size_t>(i)]->_classNode, nullptr);
  }
  // Each merged node method belongs to a pseudo-class: number 8 to the one of kind 52 and number
  // 11 to the one of kind 82.
  EXPECT_STREQ(part->mergedNodeMethod(1)->_name, "HTTP: merged nodes");
  EXPECT_EQ(part->mergedNodeMethod(8)->_class->_kind, 52u);
  EXPECT_STREQ(part->mergedNodeMethod(11)->_name, "filtered");
  EXPECT_EQ(part->mergedNodeMethod(11)->_class->_kind, 82u);
}

// The tag ties a class of the VM to its record. getClassData puts a tag on the class and files the
// record under it, so a later call for the same class gives the same pointer, whichever flags it
// passes.
TEST_F(LiveRegistry, EachLoadedClassHasOneRecordFoundByItsTag) {
  const std::uint64_t before = gTagCounter.load();
  jclass stringClass = env()->FindClass("java/lang/String");
  jlong tag = 0;
  ASSERT_EQ(ti()->GetTag(stringClass, &tag), JVMTI_ERROR_NONE);
  // Can be checked just while String has no tag; an earlier test may have registered it.
  if (tag == 0) {
    EXPECT_EQ(getClassData(stringClass, env(), false, false, nullptr), nullptr);  // unknown without create
  }
  ClassData* string = getClassData(stringClass, env(), false, true, nullptr);
  ASSERT_NE(string, nullptr);
  EXPECT_STREQ(string->_name, "java.lang.String");
  EXPECT_NE(string->_id, 0u);
  EXPECT_EQ(getClassDataById(string->_id), string);
  ASSERT_EQ(ti()->GetTag(stringClass, &tag), JVMTI_ERROR_NONE);
  EXPECT_EQ(static_cast<std::uint64_t>(tag), string->_tag);
  // A counter at 10 means that no tag was given before this test, so String gets 11. It also shows
  // that the lookup without create used up no number.
  if (before == 10) {
    EXPECT_EQ(tag, 11);  // the first tag of the process
  }
  EXPECT_EQ(findClassDataByTag(string->_tag), string);
  // The call above did not ask for fields. Asking for them now fills them into the same record and
  // does not make a second one.
  EXPECT_EQ(getClassData(stringClass, env(), true, true, nullptr), string);
  EXPECT_TRUE(string->_fieldsLoaded);
  ASSERT_NE(string->_classNode, nullptr);
  EXPECT_STREQ(string->_classNode->_name, "java.lang.String");
  // Class and package nodes are method records under the pseudo-class of kind 80, named after the
  // class and after its package.
  EXPECT_EQ(string->_classNode->_class->_kind, 80u);
  ASSERT_NE(string->_packageNode, nullptr);
  EXPECT_STREQ(string->_packageNode->_name, "java.lang");
  EXPECT_EQ(getClassData(nullptr, env(), true, true, nullptr), nullptr);
}

jvmtiError JNICALL failingClassSignature(jvmtiEnv*, jclass, char**, char**) { return JVMTI_ERROR_INTERNAL; }

// If the signature cannot be read, the class gets a tag but no record is filed under it. Filing
// the record of java.lang.Class there would make the makeshift answer permanent; an empty place
// lets the next call try again.
TEST_F(LiveRegistry, AnUnreadableSignatureMapsNothingAndIsRetried) {
  jclass c = findClass("com/mervolant/test/registry/SignatureLater");
  jlong tag = 0;
  // As if it was never met (an earlier test of this process may have).
  ASSERT_EQ(ti()->SetTag(c, 0), JVMTI_ERROR_NONE);
  // Fetched while the function table is still whole, because making this record needs a signature
  // as well.
  ClassData* clazz = record("java/lang/Class");
  // The environment answers every call but GetClassSignature as before.
  jvmtiInterface_1_ failing = *ti()->functions;
  failing.GetClassSignature = &failingClassSignature;
  const jvmtiInterface_1_* original = ti()->functions;
  ti()->functions = &failing;
  ClassData* answer = getClassData(c, env(), true, true, nullptr);
  // Put back before the first expectation: failing is a local, and an ASSERT that returned early
  // would leave the environment pointing at a table that is gone.
  ti()->functions = original;
  EXPECT_EQ(answer, clazz);  // the record of java.lang.Class stands in
  ASSERT_EQ(ti()->GetTag(c, &tag), JVMTI_ERROR_NONE);
  ASSERT_NE(tag, 0);
  EXPECT_EQ(findClassDataByTag(static_cast<std::uint64_t>(tag)), nullptr);
  // The retry keeps the tag from the failed attempt and files the new record under it, as the last
  // line checks.
  ClassData* later = getClassData(c, env(), true, true, nullptr);
  ASSERT_NE(later, nullptr);
  EXPECT_STREQ(later->_name, "com.mervolant.test.registry.SignatureLater");
  EXPECT_EQ(findClassDataByTag(static_cast<std::uint64_t>(tag)), later);
}

// LambdaNames and Sibling share one package node but have a class node each. A class without a
// package gets a node with a name of its own, not an empty one.
TEST_F(LiveRegistry, ClassesOfOnePackageShareItsNodeAndTheDefaultPackageHasOne) {
  ClassData* lambdas = record("com/mervolant/test/registry/LambdaNames");
  ClassData* sibling = record("com/mervolant/test/registry/Sibling");
  ClassData* plain = record("DefaultPackageType");
  ASSERT_NE(lambdas, nullptr);
  ASSERT_NE(sibling, nullptr);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(lambdas->_packageNode, sibling->_packageNode);
  EXPECT_STREQ(sibling->_packageNode->_name, "com.mervolant.test.registry");
  EXPECT_STREQ(plain->_packageNode->_name, "[default package]");
  EXPECT_NE(lambdas->_classNode, sibling->_classNode);
}

TEST_F(LiveRegistry, FieldsChainTheirIndexesThroughTheSuperclass) {
  ClassData* sibling = record("com/mervolant/test/registry/Sibling");
  ASSERT_TRUE(sibling->_fieldsLoaded);
  ASSERT_NE(sibling->_superClassClassData, nullptr);
  EXPECT_STREQ(sibling->_superClassClassData->_name, "com.mervolant.test.registry.LambdaNames");
  ASSERT_EQ(sibling->_staticFields.size(), 1u);
  ASSERT_EQ(sibling->_instanceFields.size(), 2u);
  EXPECT_STREQ(sibling->_instanceFields[0]->name, "value");
  // Basic type 11 is a long and 2 a reference.
  EXPECT_EQ(sibling->_instanceFields[0]->basicType, 11);
  EXPECT_EQ(sibling->_instanceFields[1]->basicType, 2);
  ASSERT_EQ(sibling->_interfaces.size(), 1u);
  EXPECT_STREQ(sibling->_interfaces[0]->_name, "java.lang.Runnable");
  ClassData* reference = record("java/lang/ref/Reference");
  // _referentIndex is a position in _instanceFields, so it must be known not to be negative before
  // it is used as an index. Object has no such field and keeps -1.
  ASSERT_GE(reference->_referentIndex, 0);
  EXPECT_STREQ(reference->_instanceFields[static_cast<std::size_t>(reference->_referentIndex)]->name, "referent");
  EXPECT_EQ(record("java/lang/Object")->_referentIndex, -1);
}

// EXPECT, because ASSERT returns without a value and does not compile in a function that returns
// one. If the method is missing, JNI also leaves an exception pending in env.
jmethodID staticMethod(JNIEnv* env, jclass c, const char* name) {
  jmethodID id = env->GetStaticMethodID(c, name, "()V");
  EXPECT_NE(id, nullptr) << name;
  return id;
}

// Asking for one lambda method makes the registry look over the lambda methods of its class, and
// the smallest number at the end of their names becomes the base index. In LambdaNames that is 1,
// although lambda$a$3 was asked for. If no name ends in a number the result is -2, and -1 stands
// for a class that was not scanned.
TEST_F(LiveRegistry, LambdaBaseIndexIsTheSmallestNumericSuffix) {
  jclass lambdas = findClass("com/mervolant/test/registry/LambdaNames");
  jclass nonNumeric = findClass("com/mervolant/test/registry/NonNumericLambdaNames");
  MethodDesc* m = getMethodDesc(staticMethod(env(), lambdas, "lambda$a$3"), env(), true);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->_class->_lambdaBaseIndex, -1);  // the named record is not the loaded one
  // With both flags false this just looks, so the record has to exist by now.
  ClassData* loaded = getClassData(lambdas, env(), false, false, nullptr);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->_lambdaBaseIndex, 1);
  getMethodDesc(staticMethod(env(), nonNumeric, "lambda$a$b"), env(), true);
  EXPECT_EQ(getClassData(nonNumeric, env(), false, false, nullptr)->_lambdaBaseIndex, -2);
  // A class without lambda methods is never scanned.
  getMethodDesc(staticMethod(env(), lambdas, "plain"), env(), true);
  ClassData* stringRecord = record("java/lang/String");
  EXPECT_EQ(stringRecord->_lambdaBaseIndex, -1);
}

// A lookup by jmethodID has two halves: the map of known ids, which works without an environment,
// and registration through env, which adds to that map. The first assertion holds as long as no
// earlier test of the process has registered Thread.sleep(long).
TEST_F(LiveRegistry, MethodRecordsByJmethodIdAndByName) {
  jclass thread = env()->FindClass("java/lang/Thread");
  jmethodID sleepId = env()->GetStaticMethodID(thread, "sleep", "(J)V");
  ASSERT_EQ(getMethodDesc(sleepId, nullptr, false), nullptr);  // no environment: the map alone
  MethodDesc* sleep = getMethodDesc(sleepId, env(), true);
  ASSERT_NE(sleep, nullptr);
  EXPECT_NE(sleep->_id, 0u);
  EXPECT_EQ(getMethodDescById(sleep->_id), sleep);
  EXPECT_STREQ(sleep->_name, "sleep");
  EXPECT_STREQ(sleep->_signature, "(J)V");
  EXPECT_STREQ(sleep->_class->_name, "java.lang.Thread");
  EXPECT_EQ(sleep->_class->_id, 0u);  // methods belong to named records
  EXPECT_EQ(getMethodDesc(sleepId, nullptr, false), sleep);
  EXPECT_EQ(getMethodDesc(sleepId, env(), true), sleep);
  // Registering Thread.sleep(long) also stores its record in this global, so it can be recognised
  // by comparing pointers.
  EXPECT_EQ(gThreadSleepMethod.load(), sleep);
  // The lookups by name are made with CLASS_LOCK held, here and in the tests below, whereas
  // getMethodDesc is called without it.
  part->session()->lock(CLASS_LOCK, env());
  EXPECT_EQ(findOrCreateMethodDesc("java.lang.Thread", "sleep", 5, "(J)V", 4, false), sleep);
  // Thread does have a sleep(long, int), but it has not been registered, and a lookup with create
  // off must not add it.
  EXPECT_EQ(findOrCreateMethodDesc("java.lang.Thread", "sleep", 5, "(JI)V", 5, false), nullptr);
  part->session()->unlock(CLASS_LOCK, env());
}

// Names that share prefixes, one name with several signatures, the same
// name and signature in another class, and enough methods to grow a class's
// index several times: each triple keeps its one record, the class record
// found by name or at hand giving the same.
TEST_F(LiveRegistry, MethodRecordsByNameStayDistinctAcrossGrowth) {
  part->session()->lock(CLASS_LOCK, env());
  const char* owners[] = {"com.mervolant.test.registry.ManyA", "com.mervolant.test.registry.ManyB"};
  std::vector<std::string> names;
  // One to seven letters m and a number: i = 0 gives m0, 1 gives mm0, 7 gives m1 and 70 gives m10.
  // The 300 names differ, yet many begin alike, such as m1 and m10.
  for (int i = 0; i < 300; ++i) names.push_back(std::string(std::size_t(1 + i % 7), 'm') + std::to_string(i / 7));
  const char* signatures[] = {"()V", "(I)V", "()I"};
  std::vector<MethodDesc*> made;
  for (const char* owner : owners) {
    for (const std::string& n : names) {
      for (const char* sig : signatures) {
        made.push_back(findOrCreateMethodDesc(owner, n.data(), int(n.size()), sig, int(std::strlen(sig)), true));
      }
    }
  }
  // 2 classes, 300 names and 3 signatures make 1800 records; a set of their pointers has the same
  // size only if no two triples share a record.
  EXPECT_EQ(std::set<MethodDesc*>(made.begin(), made.end()).size(), made.size());
  // k walks through made in the order it was filled, so these loops must nest exactly as the ones
  // above do.
  std::size_t k = 0;
  for (const char* owner : owners) {
    // Create is off: the class record must have come into being with its methods.
    ClassData* c = findOrCreateClassData(owner, int(std::strlen(owner)), false);
    ASSERT_NE(c, nullptr);
    for (const std::string& n : names) {
      for (const char* sig : signatures) {
        MethodDesc* m = made[k++];
        EXPECT_EQ(m->_class, c);
        EXPECT_EQ(findOrCreateMethodDesc(owner, n.data(), int(n.size()), sig, int(std::strlen(sig)), false), m);
        // Create is on here, and the existing record must still be found.
        EXPECT_EQ(findOrCreateMethodDescOf(c, n.data(), int(n.size()), sig, int(std::strlen(sig)), true), m);
      }
    }
  }
  // A name that is a prefix of a stored one, and an unknown signature.
  EXPECT_EQ(findOrCreateMethodDesc(owners[0], "m0", 2, "()V", 3, false), made[0]);
  // The length counts and not the terminator: m0 with length 1 asks for m, and ()V with length 2
  // asks for (), neither of which is stored.
  EXPECT_EQ(findOrCreateMethodDesc(owners[0], "m0", 1, "()V", 3, false), nullptr);
  EXPECT_EQ(findOrCreateMethodDesc(owners[0], "m0", 2, "()V", 2, false), nullptr);
  part->session()->unlock(CLASS_LOCK, env());
}

// A class descriptor names its class node and package node by address, which a receiver can
// resolve only if the records of those nodes were sent too. Two rounds of descriptors are read and
// the method addresses collected; then each class marked as sent must find its nodes among them.
TEST_F(LiveRegistry, DescriptorsNeverNameANodeThatWasNotSent) {
  record("com/mervolant/test/registry/Sibling");
  std::set<std::uint64_t> sentMethods;
  for (int round = 0; round < 2; ++round) {
    std::vector<char> bytes = written([&](DataWriter& w) { part->writeNewDescriptors(&w); });
    auto r = readerOver(bytes);
    while (r->readByte() == 1) {
      // The method record is taken apart by hand: address, class address, name, signature, display
      // byte. The address is kept, and the strings are allocated by the reader, so they have to be
      // freed.
      sentMethods.insert(static_cast<std::uint64_t>(r->readRawLong()));
      r->readRawLong();
      std::free(r->readString());
      std::free(r->readString());
      r->readByte();
    }
    while (r->readByte() == 1) {
      ClassData c;
      c.read(*r, 57);
      // Resolved in each pass while c is still alive, because pending references are filled into
      // the record and c is gone when the pass ends.
      r->resolveIdRefs();
    }
    ASSERT_FALSE(r->isFailed());
    // Registers a further class, so that the second round has something new to send.
    record("com/mervolant/test/registry/NonNumericLambdaNames");
  }
  // Pseudo-classes without nodes and classes not yet sent are passed over.
  for (const ClassData* c : part->classes()) {
    if (c->_classNode != nullptr && c->_sent) {
      EXPECT_TRUE(sentMethods.count(c->_classNode->address())) << c->_name;
    }
    if (c->_packageNode != nullptr && c->_sent) {
      EXPECT_TRUE(sentMethods.count(c->_packageNode->address())) << c->_name;
    }
  }
}

// The part is written twice, first under the default settings and then with instrumentation, a
// filter, an ignored method and call sites. The empty form has to come first, since the settings
// belong to the process and are changed in place.
TEST_F(LiveRegistry, LoadInformationClassPart) {
  // Without dynamic instrumentation: byte 0, no call sites, no classes.
  std::vector<char> bytes = written([&](DataWriter& w) { writeClassLoadInfo(part, &w); });
  EXPECT_EQ(bytes, (std::vector<char>{0, 0, 0, 0, 0, 0}));

  gSession->_settings->instrumentationType = 1;
  gSession->_settings->lineNumbers = true;
  part->setFilters({"!com.acme.*"}, env());
  MethodSpec* ignored = newMethodSpec("com.acme.A", "run", "()V", false);
  gSession->_settings->ignoredMethods.put(ignored, ignored);
  jclass thread = env()->FindClass("java/lang/Thread");
  MethodDesc* sleep = getMethodDesc(env()->GetStaticMethodID(thread, "sleep", "(J)V"), env(), true);
  ClassData* caller = record("com/mervolant/test/registry/Sibling");
  // Thread.sleep is left out of the output, and so is Sibling, which is known here merely as its
  // caller.
  sleep->addCallSiteClass(caller);
  ClassData* excludedCaller = record("java/lang/String");
  MethodDesc* own = nullptr;
  {
    part->session()->lock(CLASS_LOCK, env());
    // Made by name, so own->_class is the named record of LambdaNames. Its address is the one
    // expected below, not that of the record found through the loaded class.
    own = findOrCreateMethodDesc("com.mervolant.test.registry.LambdaNames", "plain", 5, "()V", 3, true);
    part->session()->unlock(CLASS_LOCK, env());
  }
  // Exclusion goes by the class of the called method and not by the caller: java.lang.String is
  // written below as a caller although java/ is excluded.
  own->addCallSiteClass(excludedCaller);

  bytes = written([&](DataWriter& w) { writeClassLoadInfo(part, &w); });
  auto r = readerOver(bytes);
  EXPECT_EQ(r->readByte(), 1);
  EXPECT_EQ(r->readByte(), 1);  // line numbers
  EXPECT_EQ(r->readByte(), 1);  // component detection
  ASSERT_EQ(r->readInt(), 1);
  EXPECT_EQ(readName(*r), "!com.acme.*");
  // A byte 1 announces an entry and a 0 ends the list. The call sites below repeat this on two
  // levels, methods and, within a method, its callers.
  EXPECT_EQ(r->readByte(), 1);
  EXPECT_EQ(readName(*r), "com.acme.A");
  EXPECT_EQ(readName(*r), "run");
  EXPECT_EQ(readName(*r), "()V");
  EXPECT_EQ(r->readByte(), 0);
  // Thread.sleep is in an excluded package (java/): only the other method.
  EXPECT_EQ(r->readByte(), 1);
  EXPECT_EQ(readName(*r), "plain");
  EXPECT_EQ(readName(*r), "()V");
  EXPECT_EQ(static_cast<std::uint64_t>(r->readRawLong()), own->_class->address());
  EXPECT_EQ(r->readByte(), 1);
  EXPECT_EQ(static_cast<std::uint64_t>(r->readRawLong()), excludedCaller->address());
  // This 0 ends the callers of plain, the next one the methods.
  EXPECT_EQ(r->readByte(), 0);
  EXPECT_EQ(r->readByte(), 0);
  // The classes given above by address alone come last with their names: the owner of plain and
  // its caller.
  ASSERT_EQ(r->readInt(), 2);
  EXPECT_EQ(static_cast<std::uint64_t>(r->readRawLong()), own->_class->address());
  EXPECT_EQ(readName(*r), "com.mervolant.test.registry.LambdaNames");
  EXPECT_EQ(static_cast<std::uint64_t>(r->readRawLong()), excludedCaller->address());
  EXPECT_EQ(readName(*r), "java.lang.String");
  EXPECT_FALSE(r->isFailed());
  EXPECT_EQ(r->available(), 0);
}

// Four threads ask for the same classes and methods at once and note the pointers in the order of
// asking. Equal vectors mean that threads meeting at the same class or method were given one
// record and not two.
TEST_F(LiveRegistry, ThreadsRegisteringTheSameClassesAndMethodsGetTheSameRecords) {
  const char* names[] = {"java/util/ArrayList", "java/util/HashMap", "java/util/TreeMap", "java/util/LinkedList",
                         "java/util/concurrent/ConcurrentHashMap", "java/lang/StringBuilder"};
  constexpr int kThreads = 4;
  // One vector for each thread, made before the threads start, so that each fills its own without
  // a lock. They are compared after the join.
  std::vector<std::vector<const void*>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      JNIEnv* e = test::embeddedJvmEnv();
      ASSERT_NE(e, nullptr);
      // The frame makes room for the local references of this thread, and PopLocalFrame releases
      // them together.
      e->PushLocalFrame(512);
      for (const char* name : names) {
        jclass c = e->FindClass(name);
        // Threads 1 and 3 ask for the fields, 0 and 2 do not, so loading fields also runs
        // alongside plain registration.
        seen[static_cast<std::size_t>(t)].push_back(getClassData(c, e, (t & 1) != 0, true, nullptr));
        jint count = 0;
        jmethodID* methods = nullptr;
        if (jvmti()->GetClassMethods(c, &count, &methods) != JVMTI_ERROR_NONE) continue;
        for (jint i = 0; i < count; ++i) seen[static_cast<std::size_t>(t)].push_back(getMethodDesc(methods[i], e, true));
        // GetClassMethods allocates the array through JVMTI, so it has to be given back with
        // Deallocate and not with free.
        jvmti()->Deallocate(reinterpret_cast<unsigned char*>(methods));
      }
      e->PopLocalFrame(nullptr);
      // A native thread that is attached to the VM has to detach before it ends.
      test::embeddedJvm()->DetachCurrentThread();
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[static_cast<std::size_t>(t)], seen[0]) << t;
  for (const void* p : seen[0]) EXPECT_NE(p, nullptr);
}

// A class that never passed through the registry has no tag, and so no record can be found for it
// by tag. CRC32C is put back into that state, and tagLoadedClasses has to give it both.
TEST_F(LiveRegistry, BeforeAHeapWalkEveryLoadedClassGetsATagAndARecord) {
  jclass untouched = env()->FindClass("java/util/zip/CRC32C");
  ASSERT_NE(untouched, nullptr);
  jlong tag = 0;
  // As if it was never met (an earlier test of this process may have).
  ASSERT_EQ(ti()->SetTag(untouched, 0), JVMTI_ERROR_NONE);
  tagLoadedClasses(gSession, env());
  ASSERT_EQ(ti()->GetTag(untouched, &tag), JVMTI_ERROR_NONE);
  ASSERT_NE(tag, 0);
  ClassData* found = findClassDataByTag(static_cast<std::uint64_t>(tag));
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->_name, "java.util.zip.CRC32C");

  jstring text = env()->NewStringUTF("x");
  // Goes from an object to the record of its class, the same one that the lookup by name gives.
  EXPECT_EQ(getClassDataOfObject(env(), text), record("java/lang/String"));
}

// Builds a snapshot section by hand and reads it with a transformer. Names of classes, fields and
// methods pass through it; the signature ()V, b.Plain and n come out as they went in.
TEST_F(LiveRegistry, SnapshotNamesPassThroughTheFrontEndsTransformer) {
  ClassData obfuscated("a.Obf", 0);
  obfuscated._fieldsLoaded = 1;
  auto* f = new FieldEntry();
  f->name = copyText("q");
  f->signature = copyText("I");
  obfuscated._staticFields.push_back(f);
  ClassData cumul("_mervolant_cumul_class", 80);
  MethodDesc node(&cumul, "a.Obf", 5);
  obfuscated._classNode = &node;
  MethodDesc method;
  method.init(&obfuscated, "m", 1, "()V", 3, nullptr, nullptr);
  ClassData other("b.Plain", 0);
  MethodDesc otherMethod;
  otherMethod.init(&other, "n", 1, "()V", 3, nullptr, nullptr);
  std::vector<char> bytes = written([&](DataWriter& w) {
    // In both lists a record begins with a byte 1 and a byte 0 ends the list; each method is
    // followed at once by its statistics. The int and the twelve longs behind them complete the
    // section with zeros.
    obfuscated.write(w);
    other.write(w);
    cumul.write(w);
    w.writeByte(0);
    for (MethodDesc* m : {&node, &method, &otherMethod}) {
      m->write(w);
      writeMethodStats(w, m);
    }
    w.writeByte(0);
    w.writeInt(0);
    for (int i = 0; i < 12; ++i) w.writeRawLong(0);
  });
  jclass transformerClass = findClass("com/mervolant/test/registry/NameTransformer");
  // AllocObject creates the object without running a constructor.
  jobject transformer = env()->AllocObject(transformerClass);
  ClassProfilingSession copy(nullptr);
  copy.readSnapshotSection(readerOver(bytes).get(), env(), transformer, 57);
  ASSERT_EQ(copy.classes().size(), 3u);
  EXPECT_STREQ(copy.classes()[0]->_name, "app.Clear");
  EXPECT_STREQ(copy.classes()[0]->_staticFields[0]->name, "qClear");
  EXPECT_STREQ(copy.classes()[0]->_classNode->_name, "app.Clear");  // renamed with its class
  EXPECT_STREQ(copy.classes()[1]->_name, "b.Plain");
  ASSERT_EQ(copy.methods().size(), 3u);
  EXPECT_STREQ(copy.methods()[1]->_name, "mClear");
  EXPECT_STREQ(copy.methods()[1]->_signature, "()V");
  EXPECT_STREQ(copy.methods()[2]->_name, "n");
  jfieldID closed = env()->GetFieldID(transformerClass, "closed", "Z");
  // Reading the section also closes the transformer, so it cannot be counted on for a second
  // section.
  EXPECT_TRUE(env()->GetBooleanField(transformer, closed));
}

} // namespace
} // namespace mervolant

#include "instrument/ClassHierarchy.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ClassData.h"
#include "instrument/Interception.h"
#include "instrument/InterceptionAnnotation.h"
#include "InstrumentTestSupport.h"

using namespace mervolant;

namespace {

ClassHierarchyNode* node(const char* name) { return findOrCreateHierarchyNode(name, std::int32_t(std::strlen(name))); }

ClassHierarchyNode* known(const char* name, ClassHierarchyNode* super, std::vector<ClassHierarchyNode*> interfaces = {}) {
  ClassHierarchyNode* n = node(name);
  n->known = true;
  n->superNode = super;
  n->interfaceNodes = std::move(interfaces);
  return n;
}

} // namespace

TEST(ClassHierarchy, NodesAreSharedByDottedAndSlashedNames) {
  ClassHierarchyNode* a = node("t/nodes/Same");
  EXPECT_EQ(node("t.nodes.Same"), a);
  EXPECT_STREQ(node("t.nodes.Other")->name, "t/nodes/Other");
  EXPECT_FALSE(a->known);
  EXPECT_EQ(a->annotationMatchCount, -1);
  EXPECT_EQ(a->interceptionMatchCount, -1);
}

TEST(ClassHierarchy, RecordsParsedClassFile) {
  std::vector<std::uint8_t> bytes = instrument_test::loadFixture("HierarchyShapes");
  ASSERT_FALSE(bytes.empty());
  tessaform::ClassFile* cf = tessaform::ClassFile::create();
  tessaform::ByteCodeInput in{bytes.data(), 0, std::int32_t(bytes.size())};
  cf->readHeader(in);
  cf->readQuick(in);
  ASSERT_EQ(cf->getStatus(), tessaform::STATUS_OK);
  ClassHierarchyNode* n = node("HierarchyShapes");
  recordClassFile(n, cf);
  tessaform::ClassFile::release(cf);
  EXPECT_TRUE(n->known);
  ASSERT_NE(n->superNode, nullptr);
  EXPECT_STREQ(n->superNode->name, "java/lang/Thread");
  ASSERT_EQ(n->interfaceNodes.size(), 2u);
  EXPECT_STREQ(n->interfaceNodes[0]->name, "java/lang/Runnable");
  EXPECT_STREQ(n->interfaceNodes[1]->name, "java/io/Serializable");
  ASSERT_NE(n->classAnnotations, nullptr);
  ASSERT_EQ(n->classAnnotations->size(), 1u);
  EXPECT_STREQ((*n->classAnnotations)[0]->name, "LHierarchyShapes$Marked;");
  // Interned: the same record for the same name.
  EXPECT_EQ(internAnnotationName("LHierarchyShapes$Marked;", 24), (*n->classAnnotations)[0]);
  // The superclass is not recorded yet.
  EXPECT_FALSE(isComplete(n));
  EXPECT_TRUE(isSubclassOf(n, "java.io.Serializable"));
}

TEST(ClassHierarchy, CompletenessAndSubtypes) {
  ClassHierarchyNode* object = known("java/lang/Object", nullptr);
  ClassHierarchyNode* list = known("t/sub/List", nullptr);  // an interface's super is Object in a class file
  list->superNode = object;
  ClassHierarchyNode* base = known("t/sub/Base", object, {list});
  ClassHierarchyNode* derived = known("t/sub/Derived", base);
  EXPECT_TRUE(isComplete(derived));
  EXPECT_TRUE(isSubclassOf(derived, "t.sub.List"));
  EXPECT_TRUE(isSubclassOf(derived, "t/sub/Derived"));
  EXPECT_FALSE(isSubclassOf(derived, "t/sub/Lis"));
  EXPECT_FALSE(isSubclassOf(base, "t/sub/Derived"));
  ClassHierarchyNode* open = known("t/sub/Open", node("t/sub/NotYetLoaded"));
  EXPECT_FALSE(isComplete(open));
  open->superNode->known = true;
  open->superNode->superNode = object;
  EXPECT_TRUE(isComplete(open));
  // A known node without a super counts as complete.
  EXPECT_TRUE(isComplete(known("t/sub/NoSuper", nullptr)));
  EXPECT_FALSE(isComplete(known("t/sub/OnUnknown", nullptr, {node("t/sub/UnknownInterface")})));
}

// After an attach the hierarchy comes from class records, whose interfaces
// have no superclass: a class implementing one is complete, so a subtype
// interception that assumes a match while a hierarchy is open leaves a
// class that is not a subtype alone.
TEST(ClassHierarchy, InterfacesRecordedFromClassRecordsCloseTheHierarchy) {
  ClassData object("java/lang/Object", 0);
  ClassData listener("t/attach/Listener", 0);
  ClassData impl("t/attach/Impl", 0);
  impl._superClassClassData = &object;
  impl._interfaces = {&listener};
  recordClassData(node("java/lang/Object"), &object);
  recordClassData(node("t/attach/Listener"), &listener);
  ClassHierarchyNode* n = node("t/attach/Impl");
  recordClassData(n, &impl);
  EXPECT_TRUE(isComplete(n));

  for (std::uint32_t assume : {INTERCEPT_SUBTYPES_ASSUME_MATCH, INTERCEPT_SUBTYPES_ASSUME_MATCH_IF_NO_RETRANSFORM}) {
    Interception subtypes(7, INTERCEPT_JAVA | INTERCEPT_SUBTYPES | assume, "t/attach/Service", nullptr, nullptr,
                          nullptr, 0, nullptr, 0, nullptr);
    bool governed = false;
    const char* pending = nullptr;
    EXPECT_FALSE(subtypes.matches(n, "t/attach/Impl", &governed, &pending)) << assume;
    EXPECT_EQ(pending, nullptr);
    Interception listeners(7, INTERCEPT_JAVA | INTERCEPT_SUBTYPES | assume, "t/attach/Listener", nullptr, nullptr,
                           nullptr, 0, nullptr, 0, nullptr);
    EXPECT_TRUE(listeners.matches(n, "t/attach/Impl", &governed, &pending)) << assume;
  }
}

TEST(ClassHierarchy, CyclicSupertypesEndTheWalks) {
  ClassHierarchyNode* a = node("t/cycle/A");
  ClassHierarchyNode* b = known("t/cycle/B", a);
  known("t/cycle/A", b, {b});
  EXPECT_FALSE(isSubclassOf(a, "t/cycle/C"));
  EXPECT_TRUE(isSubclassOf(a, "t/cycle/B"));
  // Each node of a cycle is known, so nothing unknown is found: complete.
  EXPECT_TRUE(isComplete(a));
  SubclassQuery q = subclassQuery(a, 100);
  EXPECT_EQ(q.candidates, (std::vector<std::string>{"t/cycle/A", "t/cycle/B"}));
  a->classAnnotations = new std::vector<InterceptionAnnotation*>{internAnnotationName("Lt/cycle/Ann;", 13)};
  AnnotationQuery aq = annotationQuery(b, 100, true);
  ASSERT_EQ(aq.steps.size(), 1u);
  EXPECT_EQ(aq.steps[0].holder, "t/cycle/A");
}

TEST(ClassHierarchy, PendingSuperNamesAreOwnCopies) {
  ClassHierarchyNode* object = known("java/lang/Object", nullptr);
  ClassHierarchyNode* n = known("t/pending/Impl", object, {known("t/pending/Api", object)});
  EXPECT_FALSE(checkPendingSuperNames(n));  // no list
  {
    std::string first = "t/pending/Other";
    std::string second = "t/pending/Api";
    setPendingSuperNames(n, {first.c_str(), second.c_str()});
    first.assign(first.size(), 'x');
    second.assign(second.size(), 'x');
  }
  EXPECT_TRUE(checkPendingSuperNames(n));
  EXPECT_EQ(n->pendingSuperNames, nullptr);
  EXPECT_FALSE(checkPendingSuperNames(n));
  setPendingSuperNames(n, {"t/pending/Unrelated"});
  EXPECT_FALSE(checkPendingSuperNames(n));
  EXPECT_EQ(n->pendingSuperNames, nullptr);
}

TEST(ClassHierarchy, JdkAndAgentClasses) {
  const struct {
    const char* name;
    bool jdkOrAgent;
  } cases[] = {{"java/lang/String", true},          {"javax/ejb/X", true},
               {"jdk/internal/misc/Unsafe", true},  {"com/mervolant/agent/Agent", true},
               {"com/mervolant/api/agent/X", true}, {"com/halvorin/agentx/Foo", true},
               {"java", false},                     {"javafx/X", false},
               {"com/mervolant/Other", false},      {"t/App", false}};
  for (const auto& c : cases) {
    ClassHierarchyNode n(c.name, std::int32_t(std::strlen(c.name)));
    EXPECT_EQ(isJdkOrAgentClass(&n), c.jdkOrAgent) << c.name;
  }
}

TEST(ClassHierarchy, SubclassQueriesReachTheFirstRecognisedSupertype) {
  ClassHierarchyNode* object = known("java/lang/Object", nullptr);
  ClassHierarchyNode* first = known("t/three/First", object);
  ClassHierarchyNode* second = known("t/three/Second", first, {known("t/three/Iface", object)});
  known("t/three/Third", second);
  known("t/three/WayTooLongNameForTheBuffer", first);
  std::vector<std::string> reported;
  for (const SubclassQuery& q : collectSubclassQueries(20)) {
    if (q.origin.compare(0, 8, "t/three/") != 0) continue;
    // The Java side knows t/three/First only.
    for (const std::string& c : q.candidates) {
      EXPECT_LE(c.size(), 20u);
      if (c == "t/three/First") {
        reported.push_back(q.origin);
        break;
      }
    }
  }
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"t/three/First", "t/three/Second", "t/three/Third",
                                                "t/three/WayTooLongNameForTheBuffer"}));
  EXPECT_EQ(subclassQuery(node("t/three/Third"), 100).candidates,
            (std::vector<std::string>{"t/three/Third", "t/three/Second", "t/three/First", "java/lang/Object",
                                      "t/three/Iface"}));
  for (const SubclassQuery& q : collectSubclassQueries(100)) EXPECT_NE(q.origin, "java/lang/Object");
}

TEST(ClassHierarchy, AnnotationQueriesInOrder) {
  ClassHierarchyNode* object = known("java/lang/Object", nullptr);
  ClassHierarchyNode* iface = known("t/ann/Iface", object);
  iface->classAnnotations = new std::vector<InterceptionAnnotation*>{internAnnotationName("Lt/ann/Inh;", 11)};
  ClassHierarchyNode* impl = known("t/ann/Impl", object, {iface});
  impl->classAnnotations = new std::vector<InterceptionAnnotation*>{internAnnotationName("Lt/ann/Own;", 11)};
  setMethodAnnotations(impl, {internAnnotationName("Lt/ann/OnMethod;", 16)});

  AnnotationQuery q = annotationQuery(impl, 100, true);
  ASSERT_EQ(q.steps.size(), 4u);
  const struct {
    AnnotationTarget target;
    const char* annotation;
    const char* holder;
  } expected[] = {{ANNOTATION_TARGET_METHOD, "Lt/ann/OnMethod;", "t/ann/Impl"},
                  {ANNOTATION_TARGET_CLASS, "Lt/ann/Own;", "t/ann/Impl"},
                  {ANNOTATION_TARGET_INHERITED, "Lt/ann/Own;", "t/ann/Impl"},
                  {ANNOTATION_TARGET_INHERITED, "Lt/ann/Inh;", "t/ann/Iface"}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(q.steps[i].target, expected[i].target) << i;
    EXPECT_EQ(q.steps[i].annotation, expected[i].annotation) << i;
    EXPECT_EQ(q.steps[i].holder, expected[i].holder) << i;
  }
  EXPECT_EQ(annotationQuery(impl, 100, false).steps.size(), 2u);
  EXPECT_EQ(annotationQuery(impl, 11, true).steps.size(), 3u);  // the 16-byte name does not fit
}

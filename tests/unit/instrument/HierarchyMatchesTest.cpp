// The hierarchy walk of interception and annotation matching, the ClassLoad
// re-check of pending classes, and the Java half's annotation registration,
// with the Java callbacks answered in the embedded JVM.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "InstrumentTestSupport.h"
#include "instrument/AnnotationInstrumentation.h"
#include "instrument/ClassHierarchy.h"
#include "instrument/InterceptionCode.h"
#include "instrument/InterceptionRegistry.h"
#include "core/LockSet.h"
#include "core/StartupState.h"
#include "instrument/HierarchyReports.h"
#include "support/EmbeddedJvm.h"
#include "support/FakeJvmti.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/ImmediateShortInstruction_tf.h"
#include "tessaformc/io/ByteCodeInput_tf.h"

using namespace mervolant;

namespace {

class HierarchyMatches : public test::JvmTest {
protected:
  void SetUp() override {
    test::JvmTest::SetUp();
    registerInterceptionsOf("com/mervolant/test/InterceptionDescriptors");
    registerAnnotations();
  }

  jobject reflectedField(jclass cls, const char* name, const char* type) {
    jfieldID id = env()->GetFieldID(cls, name, type);
    EXPECT_NE(id, nullptr) << name;
    return env()->ToReflectedField(cls, id, JNI_FALSE);
  }

  // Java registration sets the callee whose match method answers.
  void registerInterceptionsOf(const char* className) {
    jclass cls = findClass(className);
    const char* names[9] = {"targetClass", "methodName",   "signature", "enterPositions", "exitPositions",
                            "calleeClass", "calleeMethod", "flags",     "id"};
    const char* types[9] = {"Ljava/lang/String;", "Ljava/lang/String;", "Ljava/lang/String;", "[I", "[I",
                            "Ljava/lang/String;", "Ljava/lang/String;", "I", "I"};
    jobject fields[9];
    for (int i = 0; i < 9; ++i) fields[i] = reflectedField(cls, names[i], types[i]);
    jmethodID methods = env()->GetStaticMethodID(cls, "methods", "(Ljava/lang/Object;)[Ljava/lang/Object;");
    jmethodID match = env()->GetStaticMethodID(cls, "match", "(ILjava/lang/String;)Z");
    registerJavaInterceptions(env(), false, nullptr, fields, cls, env()->ToReflectedMethod(cls, methods, JNI_TRUE),
                              env()->ToReflectedMethod(cls, match, JNI_TRUE));
  }

  void registerAnnotations(const char* sampleMethod = "sample") {
    jclass cls = findClass("com/mervolant/test/AnnotationDescriptors");
    jobject fields[5] = {reflectedField(cls, "name", "Ljava/lang/String;"), reflectedField(cls, "method", "Z"),
                         reflectedField(cls, "passArguments", "Z"), reflectedField(cls, "inherited", "Z"),
                         reflectedField(cls, "id", "I")};
    jmethodID sample = env()->GetStaticMethodID(cls, sampleMethod, "()[Ljava/lang/Object;");
    jmethodID match = env()->GetStaticMethodID(cls, "match", "(ILjava/lang/String;Ljava/lang/String;)Z");
    auto descriptors = static_cast<jobjectArray>(env()->CallStaticObjectMethod(cls, sample));
    registerJavaInterceptionAnnotations(env(), descriptors, fields, cls, env()->ToReflectedMethod(cls, match, JNI_TRUE));
  }

  static ClassHierarchyNode* node(const char* name) {
    return findOrCreateHierarchyNode(name, std::int32_t(std::strlen(name)));
  }
  static void annotate(ClassHierarchyNode* n, std::initializer_list<const char*> types) {
    if (n->classAnnotations == nullptr) n->classAnnotations = new std::vector<InterceptionAnnotation*>();
    n->classAnnotations->clear();
    for (const char* t : types) n->classAnnotations->push_back(internAnnotationName(t, std::int32_t(std::strlen(t))));
  }
  void collect(ClassHierarchyNode* n, AnnotationMatches* a, InterceptionMatches* i,
               tessaform::ClassFile* classFile = nullptr) {
    collectInterceptedMethods(n, env(), classFile, &interceptionAnnotationMap(), &classInterceptionMap(), a, i);
  }
};

TEST_F(HierarchyMatches, RegistrationLookupsByKind) {
  EXPECT_EQ(interceptionAnnotationMap().count(), 4);
  ASSERT_NE(findInterceptionAnnotation("Lcom/acme/Inherited;", 20, false, true), nullptr);
  EXPECT_EQ(findInterceptionAnnotation("Lcom/acme/Inherited;", 20, false, false), nullptr);
  InterceptionAnnotation* onMethod = findInterceptionAnnotation("Lcom/acme/OnMethod;", 19, true, false);
  ASSERT_NE(onMethod, nullptr);
  EXPECT_EQ(onMethod->id, 9);
  EXPECT_EQ(onMethod->passArguments, 1);
  // Registered as a method and an inherited annotation at once: no lookup asks for that pair.
  EXPECT_EQ(findInterceptionAnnotation("Lcom/acme/Both;", 15, true, false), nullptr);
  EXPECT_EQ(findInterceptionAnnotation("Lcom/acme/Both;", 15, false, true), nullptr);
  EXPECT_TRUE(askAnnotationMatch(env(), 7, "com/acme/Parent", "com/acme/Child"));
  EXPECT_FALSE(askAnnotationMatch(env(), 7, "com/acme/Parent", "com/acme/Refused"));
  // A null array empties the registry.
  jclass cls = findClass("com/mervolant/test/AnnotationDescriptors");
  jobject fields[5] = {reflectedField(cls, "name", "Ljava/lang/String;"), reflectedField(cls, "method", "Z"),
                       reflectedField(cls, "passArguments", "Z"), reflectedField(cls, "inherited", "Z"),
                       reflectedField(cls, "id", "I")};
  registerJavaInterceptionAnnotations(env(), nullptr, fields, cls, nullptr);
  EXPECT_EQ(interceptionAnnotationMap().count(), 0);
}

TEST_F(HierarchyMatches, InheritedAndDirectClassAnnotationsOverACycle) {
  ClassHierarchyNode* child = node("com/acme/Child");
  ClassHierarchyNode* parent = node("com/acme/Parent");
  ClassHierarchyNode* iface = node("com/acme/Iface");
  child->superNode = parent;
  parent->superNode = child;  // a cycle the JVM refuses later
  parent->interfaceNodes = {iface};
  annotate(child, {"Lcom/acme/Direct;"});
  annotate(parent, {"Lcom/acme/Direct;"});
  annotate(iface, {"Lcom/acme/Inherited;"});
  AnnotationMatches annotations;
  InterceptionMatches interceptions;
  collect(child, &annotations, &interceptions);
  ASSERT_EQ(annotations.size(), 2u);
  // Inherited from the interface, with the interface as its carrier.
  EXPECT_EQ(annotations.at(7).holder, iface);
  // Direct only on the loaded class itself.
  EXPECT_EQ(annotations.at(8).holder, child);
  annotations.clear();
  collect(node("com/acme/Refused"), &annotations, &interceptions);
  EXPECT_TRUE(annotations.empty());
}

TEST_F(HierarchyMatches, ClassLevelInterceptionsFiledUnderTheClassOrAsked) {
  // Filed without subtype flags: only the class itself; with the ask flag the
  // Java half decides for every class below.
  registerInterception("com/acme/Asked", nullptr, nullptr, 42, INTERCEPT_JAVA | INTERCEPT_ASK_JAVA, nullptr, nullptr,
                       nullptr, 0, nullptr, 0, nullptr);
  registerInterception("com/acme/Typed", nullptr, nullptr, 42, INTERCEPT_JAVA | INTERCEPT_SUBTYPES, nullptr, nullptr,
                       nullptr, 0, nullptr, 0, nullptr);
  registerInterception("com/acme/Filed", nullptr, nullptr, 43, INTERCEPT_JAVA, nullptr, nullptr, nullptr, 0, nullptr,
                       0, nullptr);
  ClassHierarchyNode* filed = node("com/acme/Filed");
  ClassHierarchyNode* below = node("com/acme/BelowFiled");
  below->superNode = filed;
  AnnotationMatches a;
  InterceptionMatches own;
  InterceptionMatches inherited;
  collect(filed, &a, &own);
  collect(below, &a, &inherited);
  EXPECT_EQ(own.count(43), 1u);
  EXPECT_EQ(inherited.count(43), 0u);

  ClassHierarchyNode* asked = node("com/acme/Asked");
  ClassHierarchyNode* yes = node("com/acme/AskedChild");
  ClassHierarchyNode* no = node("org/other/AskedChild");
  yes->superNode = asked;
  no->superNode = asked;
  InterceptionMatches y, n;
  collect(yes, &a, &y);
  collect(no, &a, &n);
  EXPECT_EQ(y.count(42), 1u);
  EXPECT_TRUE(n.empty());

  // A subtype interception learns its methods when the class it is filed
  // under loads; its subtypes then match without a class file of their own.
  instrument_test::LoadedClass shapes("HierarchyShapes");  // public run()V
  ClassHierarchyNode* typed = node("com/acme/Typed");
  ClassHierarchyNode* impl = node("com/acme/TypedImpl");
  impl->interfaceNodes = {typed};
  InterceptionMatches t;
  collect(impl, &a, &t, shapes.cf);
  EXPECT_TRUE(t.empty());  // the supertype's methods are not known yet
  collect(typed, &a, &t, shapes.cf);
  ASSERT_EQ(t.count(42), 1u);
  ASSERT_NE(t.at(42)->methodKeys, nullptr);
  EXPECT_GT(t.at(42)->methodKeys->count(), 0);
  t.clear();
  collect(impl, &a, &t);
  EXPECT_EQ(t.count(42), 1u);
  clearInterceptions();
}

TEST_F(HierarchyMatches, ClassLoadRecheckTakesPendingNodesOnce) {
  // Classes transformed by other tests of the process may wait on the list.
  pendingHierarchyNodes().clear();
  ClassHierarchyNode* late = node("com/acme/Late");
  ClassHierarchyNode* base = node("com/acme/LateBase");
  late->superNode = base;
  annotate(late, {});
  annotate(base, {"Lcom/acme/Inherited;"});
  // No counts stored: never a change.
  EXPECT_FALSE(updateMatches(late, env()));
  late->annotationMatchCount = 1;
  late->interceptionMatchCount = 0;
  EXPECT_FALSE(updateMatches(late, env()));
  late->annotationMatchCount = 0;
  EXPECT_TRUE(updateMatches(late, env()));
  // An interface stores no annotation count: the inherited annotation that
  // the transformer does not apply to it changes nothing.
  late->annotationMatchCount = -1;
  EXPECT_FALSE(updateMatches(late, env()));

  late->annotationMatchCount = 1;
  std::vector<ClassHierarchyNode*>& pending = pendingHierarchyNodes();
  pending.push_back(late);
  setPendingSuperNames(late, {"com/acme/Unrelated"});
  EXPECT_FALSE(resolvePendingNodes(env(), "com.acme.Late"));
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(late->pendingSuperNames, nullptr);

  pending.push_back(late);
  setPendingSuperNames(late, {"com.acme.LateBase"});
  EXPECT_FALSE(resolvePendingNodes(env(), "com.acme.Other"));
  EXPECT_EQ(pending.size(), 1u);
  EXPECT_TRUE(resolvePendingNodes(env(), "com/acme/Late"));
  EXPECT_TRUE(pending.empty());
}

// A class whose pending target turned out to be a supertype is
// retransformed after its ClassLoad, unless the VM's JVMTI 1.1 is the
// restricted one.
TEST_F(HierarchyMatches, ClassLoadRecheckRetransformsUnlessJvmtiIsRestricted) {
  test::FakeJvmti fake;
  ASSERT_EQ(createStartupMonitor(fake.env()), JVMTI_ERROR_NONE);
  gJvmtiEnv.store(fake.env());
  const bool jvmti11 = gJvmti11, restricted = gRestrictedJvmti;
  gJvmti11 = true;
  pendingHierarchyNodes().clear();
  ClassHierarchyNode* late = node("com/acme/Later");
  late->known = true;
  late->superNode = node("com/acme/LaterBase");
  jclass klass = findClass("java/lang/Object");
  for (bool restrictedJvmti : {false, true}) {
    gRestrictedJvmti = restrictedJvmti;
    pendingHierarchyNodes().push_back(late);
    setPendingSuperNames(late, {"com/acme/LaterBase"});
    fake.clearLog();
    resolvePendingClassRecords(env(), klass, "com.acme.Later");
    const std::vector<std::string>& log = fake.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "retransform 1"), restrictedJvmti ? 0 : 1) << restrictedJvmti;
    EXPECT_TRUE(pendingHierarchyNodes().empty());
  }
  gJvmti11 = jvmti11;
  gRestrictedJvmti = restricted;
  gJvmtiEnv.store(nullptr);
}

// A fixture class as the transformer reads it: header, quick pass, body.
struct QuickReadClass {
  std::vector<std::uint8_t> bytes;
  tessaform::ClassFile* cf = tessaform::ClassFile::create();
  explicit QuickReadClass(const char* name) : bytes(instrument_test::loadFixture(name)) {
    tessaform::ByteCodeInput in{bytes.data(), 0, std::int32_t(bytes.size())};
    cf->readHeader(in);
    std::int32_t bodyStart = in.position;
    cf->readQuick(in);
    tessaform::ByteCodeInput body{bytes.data(), bodyStart, std::int32_t(bytes.size())};
    cf->readBody(body);
  }
  ~QuickReadClass() { tessaform::ClassFile::release(cf); }
  QuickReadClass(const QuickReadClass&) = delete;
  QuickReadClass& operator=(const QuickReadClass&) = delete;

  tessaform::MethodInfo* method(const char* name) const {
    for (tessaform::MethodInfo* m : cf->methods) {
      if (m->nameEquals(name)) return m;
    }
    return nullptr;
  }
  // The calls of AnnotationCallee.__vyk_i_enter in the method, each with the
  // class-name string it passes (the first String constant after the id).
  std::vector<std::string> annotationEnters(const char* name) const {
    std::vector<std::string> out;
    tessaform::CodeAttribute* code = instrument_test::codeOf(method(name));
    tessaform::InstructionList* list = tessaform::readByteCode(code->getCode(), code->getCodeLength(), nullptr, 0);
    std::string lastString;
    bool afterId = false;
    for (tessaform::AbstractInstruction* i : *list) {
      auto operand = std::uint32_t(i->opcode == 17 || i->opcode == 19 || i->opcode == 184
                                       ? static_cast<tessaform::ImmediateShortInstruction*>(i)->immediate
                                       : 0);
      if (i->opcode == 17) afterId = true;
      if (i->opcode == 19 && afterId) {
        auto* s = dynamic_cast<tessaform::ConstantStringInfo*>(cf->getConstant(operand));
        if (s != nullptr) {
          tessaform::ConstantUtf8Info* text = cf->getUtf8(s->string_index);
          lastString.assign(reinterpret_cast<const char*>(text->_bytes), std::size_t(text->length));
          afterId = false;
        }
      }
      if (i->opcode == 184 && instrument_test::methodrefName(cf, operand).rfind(
                                  "com/mervolant/agent/AnnotationCallee.__vyk_i_enter ", 0) == 0) {
        out.push_back(lastString);
      }
    }
    tessaform::releaseInstructionList(list);
    return out;
  }
};

TEST_F(HierarchyMatches, AnnotatedClassesAndMethodsAreInstrumented) {
  registerAnnotations("forShapes");
  QuickReadClass base("AnnotatedBase");
  QuickReadClass shapes("AnnotatedShapes");
  ClassHierarchyNode* baseNode = node("AnnotatedBase");
  ClassHierarchyNode* shapesNode = node("AnnotatedShapes");
  recordClassFile(baseNode, base.cf);
  recordClassFile(shapesNode, shapes.cf);
  std::vector<ProbeIdRecord> probes;
  std::vector<const char*> pending;
  AnnotationMatches annotations;
  InterceptionMatches interceptions;
  bool methodAnnotations = false;
  matchInterceptions(env(), shapesNode, "AnnotatedShapes", &probes, &pending, shapes.cf, false, &annotations,
                     &interceptions, &methodAnnotations);
  EXPECT_TRUE(methodAnnotations);
  ASSERT_EQ(annotations.size(), 1u);
  EXPECT_EQ(annotations.at(23).holder, baseNode);
  // The method annotations met become the node's, each type once.
  ASSERT_NE(shapesNode->methodAnnotations, nullptr);
  EXPECT_GE(shapesNode->methodAnnotations->size(), 1u);

  instrument_test::FakeRecords records;
  PendingMethodMarks marks;
  InstrumentationContext ctx;
  ctx.records = &records;
  ctx.marks = &marks;
  instrumentAnnotatedMethods(ctx, env(), "AnnotatedShapes", shapes.cf, false, annotations, methodAnnotations);
  // The public method carries the inherited class annotation with its carrier's name.
  EXPECT_EQ(shapes.annotationEnters("plain"), (std::vector<std::string>{"AnnotatedBase"}));
  // Method annotations carry the class's own name; two types of one id give one cycle.
  EXPECT_EQ(shapes.annotationEnters("traced"), (std::vector<std::string>{"AnnotatedShapes"}));
  EXPECT_EQ(shapes.annotationEnters("twice"), (std::vector<std::string>{"AnnotatedShapes"}));
  EXPECT_EQ(shapes.annotationEnters("both"), (std::vector<std::string>{"AnnotatedShapes", "AnnotatedShapes"}));
  EXPECT_TRUE(shapes.annotationEnters("<init>").empty());
  // Parameters are passed for the annotation that asks for them.
  bool array = false;
  for (const instrument_test::Insn& i : instrument_test::decode(shapes.method("traced"))) array |= i.opcode == 189;
  EXPECT_TRUE(array);
  registerAnnotations();
}

} // namespace

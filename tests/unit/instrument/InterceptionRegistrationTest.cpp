// The Java half's registration of interceptions through JNI, in the embedded JVM.

#include <gtest/gtest.h>

#include <cstring>

#include "instrument/InterceptionRegistry.h"
#include "runtime/MethodKey.h"
#include "runtime/String.h"
#include "support/EmbeddedJvm.h"

using namespace mervolant;

namespace {

class InterceptionRegistration : public test::JvmTest {};

TEST_F(InterceptionRegistration, DescriptorsBecomeRecordsAndTheMatchCallbackAnswers) {
  jclass cls = findClass("com/mervolant/test/InterceptionDescriptors");
  ASSERT_NE(cls, nullptr);
  const char* names[9] = {"targetClass",  "methodName",  "signature",    "enterPositions", "exitPositions",
                          "calleeClass", "calleeMethod", "flags",        "id"};
  const char* types[9] = {"Ljava/lang/String;", "Ljava/lang/String;", "Ljava/lang/String;", "[I", "[I",
                          "Ljava/lang/String;", "Ljava/lang/String;", "I", "I"};
  jobject fields[9];
  for (int i = 0; i < 9; ++i) {
    jfieldID id = env()->GetFieldID(cls, names[i], types[i]);
    ASSERT_NE(id, nullptr) << names[i];
    fields[i] = env()->ToReflectedField(cls, id, JNI_FALSE);
  }
  jmethodID sample = env()->GetStaticMethodID(cls, "sample", "()[Ljava/lang/Object;");
  jmethodID methods = env()->GetStaticMethodID(cls, "methods", "(Ljava/lang/Object;)[Ljava/lang/Object;");
  jmethodID match = env()->GetStaticMethodID(cls, "match", "(ILjava/lang/String;)Z");
  auto descriptors = static_cast<jobjectArray>(env()->CallStaticObjectMethod(cls, sample));
  ASSERT_NE(descriptors, nullptr);
  registerJavaInterceptions(env(), false, descriptors, fields, cls, env()->ToReflectedMethod(cls, methods, JNI_TRUE),
                            env()->ToReflectedMethod(cls, match, JNI_TRUE));

  MethodKey key;
  key.name = "work";
  key.nameLength = 4;
  key.signature = "(IJ)V";
  key.signatureLength = 5;
  InterceptionList* list = interceptionMap().get(&key);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 1u);
  const Interception* work = list->back();
  EXPECT_EQ(work->id, 41);
  EXPECT_NE(work->flags & INTERCEPT_JAVA, 0u);
  EXPECT_STREQ(work->targetClass, "com/acme/Target");
  EXPECT_STREQ(work->calleeClass, "com/acme/Callee");
  ASSERT_EQ(work->enterArgCount, 1);
  EXPECT_EQ(work->enterArgs[0], 1);
  EXPECT_EQ(work->exitArgs, nullptr);  // null: all parameters
  EXPECT_EQ(work->methodKeys, nullptr);

  String filed("com/acme/Filed", 14);
  InterceptionList* classLevel = classInterceptionMap().get(&filed);
  ASSERT_NE(classLevel, nullptr);
  ASSERT_EQ(classLevel->size(), 1u);
  const Interception* c = classLevel->back();
  ASSERT_NE(c->exitArgs, nullptr);  // empty: no parameters
  EXPECT_EQ(c->exitArgCount, 0);
  // Duplicates and entries without a signature are not kept.
  ASSERT_NE(c->methodKeys, nullptr);
  EXPECT_EQ(c->methodKeys->count(), 1);

  EXPECT_TRUE(askInterceptionMatch(env(), 42, "com/acme/Other"));
  EXPECT_FALSE(askInterceptionMatch(env(), 42, "org/other/Type"));
  clearInterceptions();
  EXPECT_TRUE(interceptionMap().get(&key)->empty());
}

} // namespace

#pragma once
#include <string>

#include <gtest/gtest.h>
#include <jni.h>

namespace mervolant {
namespace test {

// The JVM embedded in this test binary: created on first use (JDK 17,
// with the unit tests' own Java classes and then agent.jar on the class
// path), never destroyed.
// Null when it could not be created; embeddedJvmError() then says why.
JavaVM* embeddedJvm();
std::string embeddedJvmError();

// The calling thread's JNI environment, attaching the thread when needed.
JNIEnv* embeddedJvmEnv();

// Fixture for tests that call JNI: env() belongs to the test's thread, and
// every test runs inside a local frame. A Java exception left pending by a
// test fails it.
class JvmTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  JNIEnv* env() const { return m_env; }

  // Finds a class of the test class path (a failure fails the test).
  jclass findClass(const char* name);

private:
  JNIEnv* m_env = nullptr;
};

} // namespace test
} // namespace mervolant

#include "support/EmbeddedJvm.h"

#include <mutex>
#include <vector>

namespace mervolant {
namespace test {

namespace {

struct JvmState {
  std::once_flag once;
  JavaVM* vm = nullptr;
  std::string error;
};

JvmState& state() {
  // Never destroyed: the JVM outlives every test and cannot be re-created.
  static JvmState* s = new JvmState();
  return *s;
}

void createJvm(JvmState& s) {
  std::string classPath = std::string("-Djava.class.path=") + MERVOLANT_TEST_JAVA_CLASSES;
  std::string tmpDir = std::string("-Dmervolant.tmpdir=") + MERVOLANT_TEST_JVM_TMPDIR;
  std::vector<JavaVMOption> options;
  options.push_back({const_cast<char*>(classPath.c_str()), nullptr});
  options.push_back({const_cast<char*>(tmpDir.c_str()), nullptr});
  options.push_back({const_cast<char*>("-Xmx128m"), nullptr});
  options.push_back({const_cast<char*>("-XX:+UseSerialGC"), nullptr});
  options.push_back({const_cast<char*>("-Xshare:auto"), nullptr});
  JavaVMInitArgs args;
  args.version = JNI_VERSION_10;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  args.ignoreUnrecognized = JNI_FALSE;
  JNIEnv* env = nullptr;
  jint rc = JNI_CreateJavaVM(&s.vm, reinterpret_cast<void**>(&env), &args);
  if (rc != JNI_OK) {
    s.vm = nullptr;
    s.error = "JNI_CreateJavaVM failed with " + std::to_string(rc);
  }
}

} // namespace

JavaVM* embeddedJvm() {
  JvmState& s = state();
  std::call_once(s.once, [&s] { createJvm(s); });
  return s.vm;
}

std::string embeddedJvmError() {
  embeddedJvm();
  return state().error;
}

JNIEnv* embeddedJvmEnv() {
  JavaVM* vm = embeddedJvm();
  if (vm == nullptr) {
    return nullptr;
  }
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_10) == JNI_OK) {
    return env;
  }
  if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) {
    return nullptr;
  }
  return env;
}

void JvmTest::SetUp() {
  m_env = embeddedJvmEnv();
  ASSERT_NE(m_env, nullptr) << "no embedded JVM: " << embeddedJvmError();
  ASSERT_EQ(m_env->PushLocalFrame(256), JNI_OK);
}

void JvmTest::TearDown() {
  if (m_env == nullptr) {
    return;
  }
  if (m_env->ExceptionCheck()) {
    m_env->ExceptionDescribe();
    m_env->ExceptionClear();
    ADD_FAILURE() << "a Java exception was left pending";
  }
  m_env->PopLocalFrame(nullptr);
}

jclass JvmTest::findClass(const char* name) {
  jclass c = m_env->FindClass(name);
  if (c == nullptr) {
    m_env->ExceptionClear();
    ADD_FAILURE() << "class not found: " << name;
  }
  return c;
}

} // namespace test
} // namespace mervolant

#include <gtest/gtest.h>

#include "wiring/VmDetection.h"

namespace mervolant {
namespace {

TEST(VmDetection, MajorJavaVersion) {
  struct Case {
    const char* spec;
    int major;
  } cases[] = {{"1.8", 8}, {"1.5", 5}, {"9", 9}, {"9-ea", 9}, {"11.0.2", 11}, {"17", 17}, {"25", 25},
               {"", 0}, {nullptr, 0}, {"x", 0}};
  for (const Case& c : cases) EXPECT_EQ(javaMajorVersion(c.spec), c.major) << (c.spec ? c.spec : "null");
}

constexpr jint jvmtiVersion(int major, int minor, int micro) {
  return 0x30000000 | (major << 16) | (minor << 8) | micro;
}

TEST(VmDetection, TraitsFromPropertiesAndJvmtiVersion) {
  struct Case {
    const char* name;
    const char* version;
    const char* spec;
    std::optional<jint> jvmti;
    bool ibm, jrockit, java9, jvmti11, full11, jvmti123;
  } cases[] = {
      {"OpenJDK 64-Bit Server VM", "17.0.9+9", "17", jvmtiVersion(17, 0, 0), false, false, true, true, true, true},
      {"Java HotSpot(TM) 64-Bit Server VM", "25.202-b08", "1.8", jvmtiVersion(1, 2, 1), false, false, false, true,
       true, false},
      {"Java HotSpot(TM) Server VM", "1.6.0_45-b06", "1.0", jvmtiVersion(1, 2, 3), false, false, false, true, true,
       true},
      {"IBM J9 VM", "2.9", "1.8", jvmtiVersion(1, 2, 0), true, false, false, true, false, false},
      {"Oracle JRockit(R)", "R28.3.2", "1.6", jvmtiVersion(1, 1, 0), false, true, false, true, true, false},
      // A 1.5 VM never counts as JVMTI 1.1, whatever JVMTI reports.
      {"Java HotSpot(TM) Client VM", "1.5.0_22-b03", "1.0", jvmtiVersion(1, 2, 3), false, false, false, false,
       false, true},
      {"Some VM", "1.0", "1.0", jvmtiVersion(1, 0, 0), false, false, false, false, false, false},
      {"Some VM", nullptr, "9", jvmtiVersion(9, 0, 0), false, false, true, false, false, true},
      {"Some VM", "9", "9", std::nullopt, false, false, true, false, false, false},
  };
  for (const Case& c : cases) {
    VmTraits t = detectVm(c.name, c.version, c.spec, c.jvmti);
    SCOPED_TRACE(std::string(c.name) + " / " + (c.version ? c.version : "null"));
    EXPECT_EQ(t.ibm, c.ibm);
    EXPECT_EQ(t.jrockit, c.jrockit);
    EXPECT_EQ(t.java9Plus, c.java9);
    EXPECT_EQ(t.jvmti11, c.jvmti11);
    EXPECT_EQ(t.fullJvmti11, c.full11);
    EXPECT_EQ(t.jvmti123, c.jvmti123);
  }
}

TEST(VmDetection, JniInterceptionGateOfEarly150Builds) {
  struct Case {
    const char* version;
    bool option;
    bool on;
    bool message;
  } cases[] = {
      {"1.5.0_02-b09", false, false, true}, {"1.5.0_02-b09", true, true, false}, {"1.5.0_01-b08", false, false, true},
      {"1.5.0-b64", false, false, true},    {"1.5.0_03-b07", false, true, false}, {"17.0.9+9", false, true, false},
      {nullptr, false, false, false},       {nullptr, true, true, false},
  };
  for (const Case& c : cases) {
    bool message = false;
    EXPECT_EQ(jniInterceptionFor(c.version, c.option, &message), c.on) << (c.version ? c.version : "null");
    EXPECT_EQ(message, c.message) << (c.version ? c.version : "null");
  }
}

} // namespace
} // namespace mervolant

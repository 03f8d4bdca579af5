#include "runtime/TempFiles.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/Environment.h"
#include "support/EmbeddedJvm.h"
#include "support/ScopedEnvironmentVariable.h"
#include "support/ScratchDirectory.h"

namespace mervolant {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test; MERVOLANT_TMPDIR starts unset and is restored afterwards.
class TempDirTest : public ::testing::Test {
protected:
  fs::path make(const char* name) {
    fs::create_directories(dir / name);
    return dir / name;
  }
  test::ScopedEnvironmentVariable tmpdirVariable{"MERVOLANT_TMPDIR", nullptr};
  test::ScratchDirectory scratch{"mv-temp"};
  const fs::path dir = scratch.path();
};

TEST_F(TempDirTest, CreatedFilesAreUniqueOwnerOnlyAndNamedByThreeLetters) {
  std::string a = createTempFile("mvhs", dir.string(), true);
  std::string b = createTempFile("mvhs", dir.string(), true);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  for (const std::string& p : {a, b}) {
    fs::path path(p);
    EXPECT_EQ(path.parent_path(), dir);
    EXPECT_EQ(path.filename().string().substr(0, 3), "mvh");
    EXPECT_EQ(path.filename().string().size(), 3u + 6u);  // the prefix's first three letters and a unique part
    EXPECT_EQ(fs::file_size(path), 0u);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(TempDirTest, FailureIsReportedOnlyWhenAsked) {
  const std::string missing = (dir / "missing").string();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(createTempFile("mvd", missing, false).empty());
  EXPECT_TRUE(createTempFile("mvd", missing, true).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Mervolant> ERROR: Could not create temp file (prefix mvd)\n");
}

TEST_F(TempDirTest, UsableOnlyWhenADirectoryTakesAFile) {
  std::FILE* f = std::fopen((dir / "plain").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(isUsableTempDir(dir.c_str()));
  EXPECT_FALSE(isUsableTempDir((dir / "missing").c_str()));
  EXPECT_FALSE(isUsableTempDir((dir / "plain").c_str()));
  EXPECT_FALSE(isUsableTempDir("/proc"));  // a directory nobody can create files in, root included
  EXPECT_FALSE(isUsableTempDir(""));
  // The probe file is gone again.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    entries += e.path().filename().string().rfind("mvt", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(entries, 0u);
}

TEST_F(TempDirTest, CandidatesAreTriedInOrder) {
  const fs::path arg = make("arg");
  const fs::path env = make("env");
  // The argument first.
  tmpdirVariable.set(env.c_str());
  EXPECT_EQ(chooseTempDir(arg.c_str(), nullptr), arg.string());
  // An unusable argument: the environment variable.
  EXPECT_EQ(chooseTempDir((dir / "gone").c_str(), nullptr), env.string());
  // MERVOLANT_TMPDIR naming a file: the next candidate (the user's temp folder).
  std::FILE* f = std::fopen((dir / "file").c_str(), "w");
  std::fclose(f);
  tmpdirVariable.set((dir / "file").c_str());
  EXPECT_EQ(chooseTempDir(nullptr, nullptr), platform::userTempFolder());
}

TEST_F(TempDirTest, ChoiceIsMadeOnceAndKept) {
  // The choice stays for the rest of the process, so it must outlive the test.
  const fs::path first = fs::path(MERVOLANT_TEST_BUILD_DIR) / "mv-chosen-tmpdir";
  fs::create_directories(first);
  const fs::path second = make("second");
  const std::string& chosen = getTempDir(first.c_str());
  if (chosen != first.string()) {
    GTEST_SKIP() << "the temporary directory was chosen earlier in this process: " << chosen;
  }
  EXPECT_EQ(getTempDir(second.c_str()), first.string());
  EXPECT_EQ(&getTempDir(), &chosen);
}

class TempDirJvmTest : public test::JvmTest {
protected:
  jvmtiEnv* jvmti() {
    jvmtiEnv* ti = nullptr;
    JavaVM* vm = nullptr;
    env()->GetJavaVM(&vm);
    vm->GetEnv(reinterpret_cast<void**>(&ti), JVMTI_VERSION_1_1);
    return ti;
  }
};

TEST_F(TempDirJvmTest, SystemPropertyComesBeforeTheEnvironmentVariable) {
  jvmtiEnv* ti = jvmti();
  ASSERT_NE(ti, nullptr);
  const fs::path envDir = fs::temp_directory_path();
  test::ScopedEnvironmentVariable tmpdirVariable("MERVOLANT_TMPDIR", envDir.c_str());
  // The embedded JVM runs with -Dmervolant.tmpdir=MERVOLANT_TEST_JVM_TMPDIR.
  EXPECT_EQ(chooseTempDir(nullptr, ti), std::string(MERVOLANT_TEST_JVM_TMPDIR));
  // Without JVMTI (the front end) the property is not consulted.
  EXPECT_EQ(chooseTempDir(nullptr, nullptr), envDir.string());
}

TEST_F(TempDirJvmTest, PathBecomesItsUtf16LeBytes) {
  EXPECT_EQ(wideStringToByteArray(env(), nullptr), nullptr);
  // "/a", U+20AC and U+1F600 (a surrogate pair): 5 UTF-16 units.
  jbyteArray bytes = wideStringToByteArray(env(), "/a\xE2\x82\xAC\xF0\x9F\x98\x80");
  ASSERT_NE(bytes, nullptr);
  ASSERT_EQ(env()->GetArrayLength(bytes), 10);
  jbyte b[10];
  env()->GetByteArrayRegion(bytes, 0, 10, b);
  const unsigned char expected[10] = {'/', 0, 'a', 0, 0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(static_cast<unsigned char>(b[i]), expected[i]) << i;
  }
  EXPECT_EQ(env()->GetArrayLength(wideStringToByteArray(env(), "")), 0);
}

} // namespace
} // namespace mervolant

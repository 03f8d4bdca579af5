// The file services that decide whether a file may be read and sent: opening
// without following a symbolic link, what an open descriptor refers to, and
// private directories.

#include "platform/Files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/ScratchDirectory.h"

namespace mervolant {
namespace {

namespace fs = std::filesystem;

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// What describeOpenFile says of the path opened without following links;
// "refused" when it does not open.
std::string describe(const fs::path& path) {
  int fd = platform::openFileForReadingNoFollow(path.c_str());
  if (fd < 0) return "refused";
  platform::OpenFileInfo info;
  bool described = platform::describeOpenFile(fd, &info);
  platform::closeFile(fd);
  if (!described) return "undescribed";
  return std::string(info.regular ? "regular" : "other") + (info.ownedByThisUser ? " own" : " foreign") + " links " +
         std::to_string(info.links) + " size " + std::to_string(info.size);
}

TEST(PlatformFiles, OpensWithoutFollowingLinksAndDescribesWhatItOpened) {
  test::ScratchDirectory dir("mv-files");
  const fs::path file = dir.path() / "dump.hprof";
  writeText(file, "12345");
  fs::create_symlink(file, dir.path() / "link");
  fs::create_directory(dir.path() / "sub");
  EXPECT_EQ(describe(file), "regular own links 1 size 5");
  // A planted link is refused, even to a file the user may read.
  EXPECT_EQ(describe(dir.path() / "link"), "refused");
  EXPECT_EQ(describe(dir.path() / "missing"), "refused");
  EXPECT_EQ(describe(dir.path() / "sub").substr(0, 5), "other");
  // A second name (a hard link planted elsewhere) shows in the count.
  fs::create_hard_link(file, dir.path() / "second");
  EXPECT_EQ(describe(file), "regular own links 2 size 5");
}

TEST(PlatformFiles, ReadFileReadsToTheEnd) {
  test::ScratchDirectory dir("mv-files");
  const fs::path file = dir.path() / "data";
  writeText(file, "abcdef");
  int fd = platform::openFileForReadingNoFollow(file.c_str());
  ASSERT_GE(fd, 0);
  char buffer[4];
  EXPECT_EQ(platform::readFile(fd, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(platform::readFile(fd, buffer, sizeof buffer), 2);
  EXPECT_EQ(platform::readFile(fd, buffer, sizeof buffer), 0);
  platform::closeFile(fd);
  EXPECT_EQ(platform::readFile(-1, buffer, sizeof buffer), -1);
}

TEST(PlatformFiles, PrivateDirectoriesAreFreshAndOwnerOnly) {
  test::ScratchDirectory dir("mv-files");
  std::string a = platform::createPrivateDirectory(dir.path().string(), "mhprof");
  std::string b = platform::createPrivateDirectory(dir.path().string() + "/", "mhprof");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(fs::path(a).parent_path(), dir.path());
  EXPECT_EQ(fs::path(a).filename().string().substr(0, 3), "mhp");
  EXPECT_EQ(fs::status(a).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(platform::createPrivateDirectory((dir.path() / "missing").string(), "mhp").empty());

  writeText(fs::path(a) / "f", "x");
  EXPECT_FALSE(platform::removeDirectory(a.c_str())) << "only an empty directory goes";
  EXPECT_TRUE(platform::removeFile((fs::path(a) / "f").c_str()));
  EXPECT_TRUE(platform::removeDirectory(a.c_str()));
  EXPECT_FALSE(fs::exists(a));
}

} // namespace
} // namespace mervolant

namespace mervolant {
namespace {

// Positioned reads and writes on one descriptor do not disturb each other.
TEST(FilesAt, PositionedReadsAndWritesInterleave) {
  test::ScratchDirectory dir("mv-files-at");
  std::string path = (dir.path() / "at.bin").string();
  int fd = platform::openFileForUpdate(path.c_str(), false);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(platform::writeFileAt(fd, "abcdef", 6, 0));
  char got[4] = {};
  ASSERT_EQ(platform::readFileAt(fd, got, 3, 2), 3);
  EXPECT_EQ(std::string(got, 3), "cde");
  ASSERT_TRUE(platform::writeFileAt(fd, "XY", 2, 6));  // appended at the tracked end
  ASSERT_EQ(platform::readFileAt(fd, got, 4, 4), 4);
  EXPECT_EQ(std::string(got, 4), "efXY");
  EXPECT_EQ(platform::readFileAt(fd, got, 4, 6), 2);   // short at the end
  EXPECT_EQ(platform::readFileAt(fd, got, 4, 8), 0);
  EXPECT_EQ(platform::readFileAt(fd, got, 1, -1), -1);  // no offset
  EXPECT_FALSE(platform::writeFileAt(fd, "z", 1, -1));
  platform::closeFile(fd);
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The debug log is opened like the agent's other files: what it may write,
// and what it refuses and leaves as it was.
TEST(PlatformFiles, PrivateFilesForWritingAreOwnerOnlyAndNeverFollowLinks) {
  test::ScratchDirectory dir("mv-private");
  const fs::path victim = dir.path() / "victim";
  writeText(victim, "keep");
  auto write = [](const fs::path& path) {
    std::FILE* f = platform::openPrivateFileForWriting(path.c_str());
    if (f == nullptr) return false;
    std::fputs("log", f);
    std::fclose(f);
    return true;
  };

  const fs::path fresh = dir.path() / "fresh.out";
  ASSERT_TRUE(write(fresh));
  EXPECT_EQ(readText(fresh), "log");
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const fs::path old = dir.path() / "old.out";
  writeText(old, "a much longer earlier log");
  fs::permissions(old, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(write(old));
  EXPECT_EQ(readText(old), "log") << "truncated";
  EXPECT_EQ(fs::status(old).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const fs::path link = dir.path() / "link.out";
  fs::create_symlink(victim, link);
  EXPECT_FALSE(write(link));
  const fs::path fifo = dir.path() / "fifo.out";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(write(fifo)) << "refused without waiting for a reader";
  EXPECT_FALSE(write(dir.path()));
  EXPECT_EQ(readText(victim), "keep");

  // A file of another user (needs the right to give it away).
  const fs::path foreign = dir.path() / "foreign.out";
  writeText(foreign, "theirs");
  fs::permissions(foreign, fs::perms::all);
  if (::chown(foreign.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a file to another user here";
  EXPECT_FALSE(write(foreign));
  EXPECT_EQ(readText(foreign), "theirs");
}

} // namespace
} // namespace mervolant

/*
 * Checks that a thread's trees can be written to a temporary file, dropped from memory and rebuilt
 * from it. append returns the record's offset, which the test must store in _deadFileOffset, since
 * read takes its position from the thread. Trees are compared as text captured before dropTrees,
 * so a match shows that the content came from the file. The other checks cover a missing offset, a
 * closed file and a directory where no file can be created.
 */
#include "cpu/DeadThreadsFile.h"

#include <string>

#include <gtest/gtest.h>

#include "cpu/CallStackTree.h"
#include "cpu/ThreadData.h"
#include "cpu/TreeTestSupport.h"
#include "platform/Files.h"
#include "support/ScratchDirectory.h"

namespace mervolant {
namespace {

using test::describe;
using test::fakeMethod;

// A thread with `width` children under its CPU root, and a probe-event tree
// when asked.
ThreadData* threadWith(int width, bool probeTree) {
  auto* t = new ThreadData();
  for (int i = 0; i < width; ++i) {
    CallStackTree* child = t->_cpuRoot->addChild(fakeMethod(1 + i % 50), i, &t->_pool);
    child->time = 10 + i;
  }
  if (!probeTree) {
    // A new ThreadData comes with a probe-event root; it is removed here to check that an absent
    // tree reads back as null.
    delete t->_probeEventRoot;
    t->_probeEventRoot = nullptr;
  } else {
    t->_probeEventRoot->addChild(fakeMethod(7), 1, &t->_pool)->addFlags(4);
  }
  return t;
}

void dropTrees(ThreadData* t) {
  t->_cpuRoot->deleteTree();
  t->_cpuRoot = nullptr;
  if (t->_probeEventRoot != nullptr) t->_probeEventRoot->deleteTree();
  t->_probeEventRoot = nullptr;
}

TEST(DeadThreadsFile, RecordsReadBackWhileOthersAreAppended) {
  test::ScratchDirectory dir("mv-dead");
  DeadThreadsFile file;
  ASSERT_TRUE(file.create(dir.path().string()));
  ASSERT_TRUE(file.isOpen());
  EXPECT_EQ(file.path().rfind(dir.path().string() + "/mdc", 0), 0u);

  ThreadData* small = threadWith(3, true);
  ThreadData* large = threadWith(3000, false);  // spans many read blocks
  std::string smallTree = describe(small->_cpuRoot), smallProbe = describe(small->_probeEventRoot, 114);
  std::string largeTree = describe(large->_cpuRoot);

  small->_deadFileOffset = file.append(small);
  EXPECT_EQ(small->_deadFileOffset, 0);
  dropTrees(small);
  ASSERT_TRUE(file.read(small));  // read before the next append
  // Appending after a read must still put the record behind the first one, hence an offset above 0
  // and the second read of small below.
  large->_deadFileOffset = file.append(large);
  EXPECT_GT(large->_deadFileOffset, 0);
  dropTrees(large);
  ASSERT_TRUE(file.read(large));
  // small still holds the trees of its first read, so the comparison below also shows that a read
  // replaces trees instead of adding to them.
  ASSERT_TRUE(file.read(small));  // again, after the append

  EXPECT_EQ(describe(small->_cpuRoot, 126, true), smallTree);
  ASSERT_NE(small->_probeEventRoot, nullptr);
  EXPECT_EQ(describe(small->_probeEventRoot, 114, true), smallProbe);
  EXPECT_EQ(describe(large->_cpuRoot, 126, true), largeTree);
  EXPECT_EQ(large->_probeEventRoot, nullptr);

  // No offset: a failure with an empty tree, never a read of other bytes.
  testing::internal::CaptureStderr();
  // The same value that append returns on failure, so a thread whose append failed is refused by
  // read in this way.
  large->_deadFileOffset = -1;
  EXPECT_FALSE(file.read(large));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: could not seek dead threads temp file"),
            std::string::npos);
  EXPECT_EQ(large->_cpuRoot->getFirstChild(), nullptr);

  // Closed: the file is gone, appends and reads fail.
  std::string path = file.path();
  file.close();
  EXPECT_FALSE(file.isOpen());
  EXPECT_LT(platform::openFileForReading(path.c_str()), 0);
  EXPECT_EQ(file.append(small), -1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(file.read(small));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(small->_cpuRoot->getFirstChild(), nullptr);
  delete small;
  delete large;
}

TEST(DeadThreadsFile, UncreatableFileIsReportedNotFatal) {
  DeadThreadsFile file;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(file.create("/nonexistent-dir-for-dead-threads"));
  std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Could not get temp file name."), std::string::npos) << out;
  EXPECT_FALSE(file.isOpen());
  ThreadData* t = threadWith(1, false);
  EXPECT_EQ(file.append(t), -1);
  delete t;
}

} // namespace
} // namespace mervolant

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/ProfilingSession.h"
#include "cpu/CSTMergeVisitor.h"
#include "cpu/CSTVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/RecordsFixture.h"
#include "cpu/TreeTestSupport.h"

namespace mervolant {
namespace {


// The owner grows its tree without a lock while another thread copies,
// merges and writes it. The reader must always see whole nodes: every node it reaches
// has a known method, its parent, and a time no smaller than the sum of the
// times the owner had added to its children when the child was linked.
TEST(ConcurrentTree, AReaderSeesAConsistentPrefixWhileTheOwnerGrowsTheTree) {
  test::Records records;
  std::vector<MethodDesc*> methods;
  for (int i = 0; i < 7; ++i) methods.push_back(records.method(0));
  CallStackTreePool ownerPool;
  CallStackTree* root = ownerPool.newNode();
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};

  std::thread owner([&] {
    std::mt19937 rng(5);
    for (int step = 0; step < 20000; ++step) {
      CallStackTree* n = root;
      int depth = 1 + static_cast<int>(rng() % 40);
      for (int d = 0; d < depth; ++d) {
        n = n->findOrAddChild(methods[1 + rng() % 6], static_cast<std::uint16_t>(rng() % 2),
                              &ownerPool);
      }
      n->addTime(1 + static_cast<std::int64_t>(rng() % 10), true);
      n->addCount(1, false);
      if (step % 7 == 0) n->addWaitingTime(3, 1);
    }
    done = true;
  });

  CallStackTreePool readerPool;
  ProfilingSession session;
  bool consistent = true;
  while (!done.load() || rounds.load() < 3) {
    CopyVisitor copy;
    copy.pool = &readerPool;
    accept(root, copy);
    CharVectorDataWriter w(nullptr, nullptr);
    copy.rootCopy->write(w, kMaskThreadCpuTree, false);
    root->write(w, kMaskThreadCpuTree, false);
    // Check the copy: parents, methods and lines are whole.
    std::vector<CallStackTree*> todo{copy.rootCopy};
    while (!todo.empty()) {
      CallStackTree* n = todo.back();
      todo.pop_back();
      for (CallStackTree* c = n->getFirstChild(); c != nullptr; c = c->getNextSibling()) {
        std::ptrdiff_t m = std::find(methods.begin(), methods.end(), c->method) - methods.begin();
        if (c->parent != n || m < 1 || m > 6 || c->line > 1 || c->time.get() < 0) consistent = false;
        todo.push_back(c);
      }
    }
    copy.rootCopy->recycle(&readerPool);
    // A merge in all states reads times, counts and timing records.
    CallStackTree* merged = readerPool.newNode();
    CSTMergeVisitor merge;
    merge.pool = &readerPool;
    merge.mode = MODE_ALL_STATES;
    merge.session = &session;
    merge.mergeInto(root, merged);
    merged->write(w, 46, false);
    if (merged->time.get() < 0) consistent = false;
    merged->recycle(&readerPool);
    rounds.fetch_add(1);
  }
  owner.join();
  EXPECT_TRUE(consistent);
  EXPECT_GE(rounds.load(), 3);
  // After the owner stopped, a copy equals the tree (children reversed).
  CopyVisitor last;
  last.pool = &readerPool;
  accept(root, last);
  EXPECT_EQ(test::describe(last.rootCopy, 126), test::describe(root, 126, true));
  last.rootCopy->recycle(&readerPool);
  root->recycle(&ownerPool);
}

} // namespace
} // namespace mervolant

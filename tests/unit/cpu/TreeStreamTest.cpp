#include <gtest/gtest.h>

#include "cpu/CSTVisitor.h"
#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/TreeTestSupport.h"

namespace mervolant {
namespace {

using test::describe;
using test::fakeMethod;

std::vector<char> writeTree(const CallStackTree* root, std::int32_t mask, bool fieldsFirst = false) {
  CharVectorDataWriter w(nullptr, nullptr);
  root->write(w, mask, fieldsFirst);
  return test::written(w);
}

// Reads a stream that begins with the root's byte 1 into a fresh root.
CallStackTree* readTree(const std::vector<char>& bytes, std::int32_t mask, CallStackTreePool* pool, int version,
                        DataReader::IdMap** ids = nullptr, int limit = -1) {
  ByteArrayDataReader reader(bytes.data(), limit >= 0 ? limit : static_cast<int>(bytes.size()));
  if (ids != nullptr) {
    reader.setIdSize(8);
  }
  CallStackTree* root = pool->newNode();
  if (reader.readByte() == 1) {
    root->read(reader, mask, pool, version);
  }
  if (ids != nullptr) {
    // Keep a copy of the map for the caller.
    auto* copy = new DataReader::IdMap();
    for (auto e = reader.getIdMap()->enumerator(); e.hasMoreElements();) {
      auto* entry = e.nextElement();
      copy->put(entry->key, entry->value);
    }
    *ids = copy;
  }
  return root;
}

TEST(TreeStream, RoundTripsReverseEveryChildList) {
  for (std::int32_t mask : {126, 114, 46, 34}) {
    SCOPED_TRACE(mask);
    CallStackTreePool pool;
    CallStackTree* root = pool.newNode();
    test::growRandomTree(root, 300, 10, static_cast<std::uint32_t>(mask), &pool);
    std::vector<char> bytes = writeTree(root, mask);
    // Methods stay raw ids without an id map: the node holds the written value.
    CallStackTree* back = readTree(bytes, mask, &pool, 57);
    EXPECT_EQ(describe(back, mask & ~CST_LEGACY_MARK), describe(root, mask & ~CST_LEGACY_MARK, true));
    // Reading reverses once more: written again and read, the original order returns.
    CallStackTree* again = readTree(writeTree(back, mask), mask, &pool, 57);
    EXPECT_EQ(describe(again, mask), describe(root, mask));
    root->recycle(&pool);
    back->recycle(&pool);
    again->recycle(&pool);
  }
}

TEST(TreeStream, SmallTreeBytes) {
  CallStackTreePool pool;
  CallStackTree root;
  CallStackTree* b = root.addChild(fakeMethod(2), 0x0102, &pool);
  root.addChild(fakeMethod(1), 3, &pool);  // list: A, B
  b->time = 0x0A;
  std::vector<char> bytes = writeTree(&root, CST_LINE | CST_TIME);
  const std::vector<char> expected = {1, 1, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0,  // A: open, close, line 3, time 0
                                      1, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 10,    // B
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};       // root
  EXPECT_EQ(bytes, expected);
  std::vector<char> first = writeTree(&root, CST_LINE, true);
  EXPECT_EQ(first, (std::vector<char>{1, 0, 0, 1, 0, 3, 0, 1, 1, 2, 0, 0}));
  root.getFirstChild()->deleteSiblings();
}

TEST(TreeStream, IdsAreRegisteredAndMethodsMappedAtOnce) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* a = root->addChild(fakeMethod(1), 4, &pool);
  std::vector<char> bytes = writeTree(root, 35);
  // The method's old id is known to the reader before the tree.
  ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
  reader.setIdSize(8);
  reader.mapId(reinterpret_cast<std::uintptr_t>(fakeMethod(1)), fakeMethod(9), ID_METHOD);
  CallStackTree* back = pool.newNode();
  ASSERT_EQ(reader.readByte(), 1);
  back->read(reader, 163, &pool, 57);
  CallStackTree* readA = back->getFirstChild();
  ASSERT_NE(readA, nullptr);
  EXPECT_EQ(readA->method, fakeMethod(9));
  EXPECT_EQ(readA->line, 4);
  EXPECT_EQ(reader.mappedObject(reinterpret_cast<std::uintptr_t>(a), ID_NODE), readA);
  EXPECT_EQ(reader.mappedObject(reinterpret_cast<std::uintptr_t>(root), ID_NODE), back);
  root->recycle(&pool);
  back->recycle(&pool);
}

TEST(TreeStream, OldVersionsLackTheLineAndCarryALegacyMark) {
  // One child, mask 255 fields: id, method, line (version 8+), time, count,
  // legacy mark (9..18), timing.
  auto encode = [](int version) {
    CharVectorDataWriter w(nullptr, nullptr);
    w.writeByte(1);  // child
    w.writeByte(0);
    w.writeRawLong(0x1111);
    w.writeRawLong(0);  // no method
    if (version >= 8) w.writeShort(9);
    w.writeLong(40);
    w.writeInt(2);
    if (version >= 9 && version <= 18) {
      w.writeByte(1);
      w.writeRawLong(0x500000007LL);
    }
    w.writeByte(0);  // no timing
    w.writeByte(0);  // root closes
    w.writeRawLong(0x2222);
    w.writeRawLong(0);
    if (version >= 8) w.writeShort(0);
    w.writeLong(0);
    w.writeInt(0);
    if (version >= 9 && version <= 18) w.writeByte(0);
    w.writeByte(0);
    w.writeInt(0x5A5A5A5A);
    return test::written(w);
  };
  for (int version : {7, 10, 19}) {
    SCOPED_TRACE(version);
    std::vector<char> bytes = encode(version);
    ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
    CallStackTreePool pool;
    CallStackTree* root = pool.newNode();
    root->read(reader, 255, &pool, version);
    EXPECT_EQ(reader.readInt(), 0x5A5A5A5A);
    CallStackTree* c = root->getFirstChild();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->line, version >= 8 ? 9 : 0);
    EXPECT_EQ(c->time.get(), 40);
    if (version == 10) {
      ASSERT_NE(c->getTiming(), nullptr);
      EXPECT_EQ(c->getTiming()->mark.get(), 7u);
    } else {
      EXPECT_EQ(c->getTiming(), nullptr);
    }
    root->recycle(&pool);
  }
}

TEST(TreeStream, EveryTruncationGivesAPartialTreeWithoutFault) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  test::growRandomTree(root, 40, 5, 3, &pool);
  std::vector<char> bytes = writeTree(root, 126);
  int full = test::countNodes(root);
  for (int cut = 0; cut < static_cast<int>(bytes.size()); ++cut) {
    CallStackTree* back = readTree(bytes, 126, &pool, 57, nullptr, cut);
    EXPECT_LE(test::countNodes(back), full);
    back->recycle(&pool);
  }
  root->recycle(&pool);
}

TEST(TreeStream, ReadingIntoARootWithATimingRecordDoesNotLeakIt) {
  test::AllocationScope scope;
  {
    CallStackTreePool pool;
    CallStackTree* root = pool.newNode();
    root->addBlockedTime(3, 1);
    std::vector<char> bytes = writeTree(root, 126);
    ByteArrayDataReader reader(bytes.data(), static_cast<int>(bytes.size()));
    reader.readByte();
    root->read(reader, 126, &pool, 57);
    EXPECT_EQ(root->getTiming()->blockedTime.get(), 3);
    root->recycle(&pool);
  }
  EXPECT_EQ(scope.net(), 0);
}

TEST(TreeStream, FindByPathReadsEveryLevel) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* a = root->addChild(fakeMethod(1), 2, &pool);
  CallStackTree* b = a->addChild(fakeMethod(2), 3, &pool);
  auto path = [](std::initializer_list<std::pair<MethodDesc*, int>> levels) {
    CharVectorDataWriter w(nullptr, nullptr);
    w.writeShort(static_cast<int>(levels.size()));
    for (auto& l : levels) {
      w.writeRawLong(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(l.first)));
      w.writeShort(l.second);
    }
    w.writeInt(0x5A5A5A5A);
    return test::written(w);
  };
  struct Row {
    std::vector<char> bytes;
    CallStackTree* expected;
  };
  Row rows[] = {
      {path({}), root},
      {path({{fakeMethod(1), 2}, {fakeMethod(2), 3}}), b},
      {path({{fakeMethod(1), 3}, {fakeMethod(2), 3}}), nullptr},  // first level missing
      {path({{fakeMethod(1), 2}, {fakeMethod(2), 4}}), nullptr},
  };
  for (Row& r : rows) {
    ByteArrayDataReader reader(r.bytes.data(), static_cast<int>(r.bytes.size()));
    EXPECT_EQ(root->findByPath(reader), r.expected);
    EXPECT_EQ(reader.readInt(), 0x5A5A5A5A);  // the request stays in step
  }
  std::vector<char> cut = path({{fakeMethod(1), 2}});
  ByteArrayDataReader truncated(cut.data(), 5);
  EXPECT_EQ(root->findByPath(truncated), nullptr);
  root->recycle(&pool);
}

// Unlinks every node whose method is fakeMethod(2) (and so skips its subtree
// from the result) and counts leaves.
class UnlinkVisitor : public CSTVisitor {
 public:
  bool visit(CallStackTree* node) override {
    visited.push_back(node);
    return node->method != fakeMethod(2);
  }
  bool leave(CallStackTree* node) override {
    left.push_back(node);
    if (node->method == fakeMethod(2)) {
      unlinked.push_back(node);
      return true;
    }
    return false;
  }
  std::vector<CallStackTree*> visited, left, unlinked;
};

TEST(TreeTraversal, AcceptVisitsInListOrderAndUnlinksOnRequest) {
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* c = root->addChild(fakeMethod(2), 0, &pool);
  CallStackTree* b = root->addChild(fakeMethod(1), 0, &pool);
  CallStackTree* a = root->addChild(fakeMethod(2), 0, &pool);  // list: a, b, c
  CallStackTree* a1 = a->addChild(fakeMethod(3), 0, &pool);
  CallStackTree* b1 = b->addChild(fakeMethod(2), 0, &pool);
  UnlinkVisitor v;
  EXPECT_FALSE(accept(root, v));
  EXPECT_EQ(v.visited, (std::vector<CallStackTree*>{root, a, b, b1, c}));  // a's subtree is skipped
  EXPECT_EQ(v.left, (std::vector<CallStackTree*>{a, b1, b, c, root}));
  EXPECT_EQ(root->getFirstChild(), b);
  EXPECT_EQ(b->getNextSibling(), nullptr);
  EXPECT_EQ(b->getFirstChild(), nullptr);
  (void)a1;
  for (CallStackTree* n : v.unlinked) n->recycle(&pool);
  root->recycle(&pool);
}

TEST(TreeTraversal, CopyReversesChildrenAndFindsTheMarkedNode) {
  CallStackTreePool pool, target;
  CallStackTree* root = pool.newNode();
  test::growRandomTree(root, 200, 8, 11, &pool);
  CallStackTree* marked = root->getFirstChild()->getNextSibling();
  for (bool valuesOff : {false, true}) {
    CopyVisitor copy;
    copy.pool = &target;
    copy.markedSource = marked;
    copy.valuesOff = valuesOff;
    accept(root, copy);
    ASSERT_NE(copy.rootCopy, nullptr);
    std::int32_t mask = valuesOff ? (CST_METHOD | CST_LINE) : 126;
    EXPECT_EQ(describe(copy.rootCopy, mask), describe(root, mask, true));
    if (valuesOff) {
      EXPECT_EQ(copy.rootCopy->getFirstChild()->time.get(), 0);
      EXPECT_EQ(test::countNodes(copy.rootCopy), test::countNodes(root));
    }
    ASSERT_NE(copy.markedCopy, nullptr);
    EXPECT_EQ(copy.markedCopy->method, marked->method);
    EXPECT_EQ(copy.markedCopy->parent->parent, nullptr);
    copy.rootCopy->recycle(&target);
  }
  root->recycle(&pool);
}

TEST(TreeTraversal, DeepTreesAreWrittenReadCopiedAndRecycledWithoutRecursion) {
  constexpr int kDepth = 100000;
  CallStackTreePool pool;
  CallStackTree* root = pool.newNode();
  CallStackTree* n = root;
  for (int i = 0; i < kDepth; ++i) {
    n = n->addChild(fakeMethod(i % 7), static_cast<std::uint16_t>(i), &pool);
    n->time = kDepth - i;
    if (i % 1000 == 0) n->addWaitingTime(1, 1);
  }
  std::vector<char> bytes = writeTree(root, 126);
  CallStackTree* back = readTree(bytes, 126, &pool, 57);
  CopyVisitor copy;
  copy.pool = &pool;
  accept(back, copy);
  EXPECT_EQ(writeTree(copy.rootCopy, 126), bytes);
  back->resetValues(true);
  EXPECT_EQ(test::countNodes(back), kDepth + 1);
  root->recycle(&pool);
  back->recycle(&pool);
  copy.rootCopy->deleteTree();
  EXPECT_EQ(pool.count, 2 * (kDepth + 1));
}

} // namespace
} // namespace mervolant

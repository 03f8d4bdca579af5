#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "cpu/PayloadHotspots.h"
#include "cpu/ProbeCallSites.h"
#include "cpu/ProbeData.h"
#include "cpu/TreeTestSupport.h"

namespace mervolant {
namespace {

using test::describe;
using test::fakeMethod;

// Lines stand for the methods here (each test method m has line m).
constexpr std::int32_t kShape = CST_LINE | CST_TIME | CST_COUNT;

// line,time,count per node.
std::string shape(const CallStackTree* n) {
  std::string s = describe(n, kShape);
  for (std::size_t at = s.find("(,"); at != std::string::npos; at = s.find("(,", at)) s.erase(at + 1, 1);
  return s;
}

CallStackTree* path(CallStackTree* root, std::initializer_list<int> methods, CallStackTreePool* pool) {
  CallStackTree* n = root;
  for (int m : methods) n = n->findOrAddChild(fakeMethod(m), static_cast<std::uint16_t>(m), pool);
  return n;
}

TEST(ProbeVisitor, EqualPathsOfTwoThreadsGiveOnePathListingBothMarks) {
  CallStackTreePool pool;
  CallStackTree* t1 = pool.newNode();
  CallStackTree* t2 = pool.newNode();
  path(t1, {1, 2, 3}, &pool)->setMark(7);
  path(t2, {1, 2, 3}, &pool)->setMark(9);
  path(t2, {1, 4}, &pool)->setMark(11);
  path(t2, {5}, &pool)->setMark(12);  // not requested
  path(t1, {1}, &pool)->time = 50;    // values of the threads stay out

  CallStackTree* result = pool.newNode();
  result->time = 1;
  AnnotationMap payloads{0.75f};
  const std::set<std::int32_t> ids{7, 9, 11};
  ProbeData::CSTProbeVisitor visitor(&pool, result, ids, &payloads);
  accept(t1, visitor);
  accept(t2, visitor);

  EXPECT_EQ(shape(result), "(0,1,0(1,1,0(4,1,0)(2,1,0(3,1,0))))");
  const CallStackTree* end = result->findChild(fakeMethod(1), 1)->findChild(fakeMethod(2), 2)->findChild(fakeMethod(3), 3);
  AnnotationList* both = payloads.get(AnnotationMap::keyOf(end));
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(*both, (AnnotationList{{0, 7}, {0, 9}}));
  EXPECT_EQ(payloads.count(), 2);
  clearAnnotationMap(payloads);
  for (CallStackTree* r : {t1, t2, result}) r->recycle(&pool);
}

TEST(OriginPath, BacktracesGrowTowardsTheCallersUpToTheViewRoot) {
  CallStackTreePool pool;
  CallStackTree* view = pool.newNode();
  CallStackTree* top = path(view, {1}, &pool);
  CallStackTree* deep = path(view, {1, 2, 3}, &pool);
  CallStackTree* special = deep->addChild(fakeMethod(4), SpecialLine::kOpenFrame, &pool);
  CallStackTree* placeholder = deep->addChild(nullptr, 0, &pool);
  CallStackTree* below = placeholder->addChild(fakeMethod(5), 5, &pool);

  struct Case {
    const CallStackTree* origin;
    const char* tree;
  } cases[] = {
      {top, "(0,0,0(1,10,2))"},                         // a direct child: one level
      {deep, "(0,0,0(3,10,2(2,10,2(1,10,2))))"},    // callers outwards, the root left out
      {special, "(0,0,0(0,10,2(3,10,2(2,10,2(1,10,2)))))"},  // reserved line becomes 0
      {below, "(0,0,0(5,10,2))"},                       // stops below a node without method
      {view, "(0,0,0(0,10,2))"},                        // the view root itself: one child without method
  };
  for (const Case& c : cases) {
    CallStackTree* target = pool.newNode();
    addOriginPath(target, &pool, c.origin, view, 10, 2);
    EXPECT_EQ(shape(target), c.tree);
    EXPECT_EQ(target->getFirstChild()->method, c.origin == view ? nullptr : c.origin->method);
    target->recycle(&pool);
  }
  // Two origins on one path add up.
  CallStackTree* target = pool.newNode();
  addOriginPath(target, &pool, deep, view, 10, 2);
  addOriginPath(target, &pool, path(view, {1, 2}, &pool), view, 5, 1);
  EXPECT_EQ(shape(target), "(0,0,0(2,5,1(1,5,1))(3,10,2(2,10,2(1,10,2))))");
  target->recycle(&pool);
  view->recycle(&pool);
}

TEST(ProbeCallSites, EventCodesAndTheirNodeFlags) {
  const std::pair<int, std::uint32_t> table[] = {
      {-37, 16384}, {-36, 8192}, {-35, 4096}, {-33, 2048}, {-32, 1024}, {-19, 512}, {-14, 256},
      {-12, 128},   {-11, 64},   {-10, 32},   {-5, 16},    {-3, 4},     {-2, 2},     {-1, 1},
      {-4, 0},      {0, 0},      {1, 0},      {-38, 0},
  };
  for (const auto& e : table) EXPECT_EQ(eventCodeToFlag(e.first), e.second) << e.first;
}

TEST(ProbeCallSites, EqualRootPathsShareOneGlobalCallSiteNode) {
  CallStackTreePool pool;
  CallStackTree* t1 = pool.newNode();
  CallStackTree* t2 = pool.newNode();
  CallStackTree* a = path(t1, {1, 2}, &pool);
  CallStackTree* b = path(t2, {1, 2}, &pool);
  CallStackTree* other = path(t2, {1, 3}, &pool);
  CallStackTree* ga = getGlobalCallSiteNode(a);
  EXPECT_EQ(getGlobalCallSiteNode(b), ga);
  EXPECT_NE(getGlobalCallSiteNode(other), ga);
  EXPECT_EQ(ga->method, fakeMethod(2));
  EXPECT_EQ(ga->parent->method, fakeMethod(1));
  EXPECT_EQ(ga->parent->parent->parent, nullptr);  // the thread's root is left out
  t1->recycle(&pool);
  t2->recycle(&pool);
}

} // namespace
} // namespace mervolant

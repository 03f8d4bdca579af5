// Class-name patterns: the wildcard matcher, the evaluation of lists in each
// mode, method records under a list, the payload provider's cache.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "RegistryTestSupport.h"
#include "core/ClassData.h"
#include "core/FilterList.h"
#include "core/MethodDesc.h"

namespace mervolant {
namespace {

using test::readerOver;
using test::written;

// Checks class-name filters from a single pattern up to the cached answer for a method.
// wildcardMatch compares one pattern with one name. computeClassFilterState and computeFilterState
// answer for a list of entries, where the sign in front of a pattern gives the state of a match.
// computeMethodFilterState first picks the name that stands for the method, and
// PayloadClassViewFilterProvider reads its list from a stream and keeps computed states until a
// different list arrives.
TEST(WildcardMatch, Rules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool ignoreCase;
    bool exact;
    bool expected;
  };
  // For a*bc against abcbc, the first bc after the star is at position 1 and leaves bc over, so
  // the matcher has to go on to the one at position 3. A star may also stand for nothing, as
  // com.foo*** shows. An empty pattern is a prefix of any name but does not equal a name that has
  // characters.
  const Case cases[] = {
      {"com.foo.Bar", "com.foo.Bar", false, true, true},
      {"com.foo.", "com.foo.Bar", false, false, true},   // a prefix
      {"com.foo.", "com.foo.Bar", false, true, false},   // exact: the whole name
      {"com.foo.*", "com.foo.Bar", false, true, true},
      {"com/foo/*", "com.foo.Bar", false, true, true},   // '.' and '/' alike
      {"com.foo.*", "com/foo/Bar", false, true, true},
      {"com.*.Bar", "com.foo.Bar", false, true, true},
      {"com.*.Bar", "com.foo.Baz", false, true, false},
      {"*Bar", "com.foo.Bar", false, true, true},
      {"*Bar", "com.foo.BarX", false, false, false},     // after '*' always exact
      {"com.fo?", "com.foo", false, true, true},
      {"com.fo?", "com.foo.Bar", false, false, false},   // '?' makes the rest exact
      {"com.foo***", "com.foo", false, true, true},
      {"com.foo*", "com.fo", false, true, false},
      {"", "anything", false, false, true},
      {"", "anything", false, true, false},
      {"com.acme.*", "com.ACME.Foo", true, true, true},  // upper case of the name matches
      {"com.ACME.*", "com.acme.Foo", true, true, false}, // but not the other way round
      {"com.acme.*", "com.ACME.Foo", false, true, false},
      {"a*b*c", "aXbYc", false, true, true},
      {"a*b*c", "aXbYcZ", false, true, false},
      {"a*bc", "abcbc", false, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcardMatch(c.pattern, c.name, c.ignoreCase, c.exact), c.expected)
        << c.pattern << " / " << c.name << " ic=" << c.ignoreCase << " exact=" << c.exact;
  }
}

TEST(WildcardMatch, ManyStarsAgainstALongNameFinish) {
  // A backtracking matcher takes exponential time here; this one is bounded
  // by pattern times name.
  std::string pattern;
  // The finished pattern has 82 characters. Without a b in the name each way of sharing the 5000
  // letters among the stars fails, which is the worst case for a matcher that tries them all.
  for (int i = 0; i < 40; ++i) pattern += "*a";
  pattern += "*b";
  std::string name(5000, 'a');
  EXPECT_FALSE(wildcardMatch(pattern.c_str(), name.c_str(), false, true));
  // With a b at the end the last star takes whatever the others leave, and the same pattern
  // matches.
  name += "b";
  EXPECT_TRUE(wildcardMatch(pattern.c_str(), name.c_str(), false, true));
}

// The list gets heap copies, since the entries passed in are literals.
std::unique_ptr<FilterList> listOf(std::initializer_list<const char*> entries, bool ignoreCase = false) {
  auto list = std::make_unique<FilterList>();
  for (const char* e : entries) list->add(copyText(e));
  list->setIgnoreCase(ignoreCase);
  return list;
}

// Passes a bare array and a count where the other tests use a FilterList; an empty list goes in
// with count 0.
int classState(std::initializer_list<const char*> entries, const char* name, bool qualified, int mode) {
  std::vector<const char*> v(entries);
  return computeClassFilterState(name, v.data(), static_cast<int>(v.size()), qualified, mode, false);
}

// The first entry sets the answer for a name that nothing matches: 1 if it is a + entry, 0 if it
// is a ! entry. A match gives 3 for +, 1 for ! and 2 for -, and a later match replaces an earlier
// one.
TEST(ComputeFilterState, ListsAreExactAndTheLastMatchWins) {
  auto inclusiveFirst = listOf({"+com.acme.*"});
  EXPECT_EQ(computeFilterState("org.other.X", inclusiveFirst.get()), 1);
  EXPECT_EQ(computeFilterState("com.acme.X", inclusiveFirst.get()), 3);
  auto exclusiveFirst = listOf({"!com.acme.*"});
  EXPECT_EQ(computeFilterState("org.other.X", exclusiveFirst.get()), 0);
  EXPECT_EQ(computeFilterState("com.acme.X", exclusiveFirst.get()), 1);
  // com.acme.gen.Y matches all three entries and goes from 1 to 3 to 2; com.acme.Y ends at 3 and
  // com.x.Y at 1.
  auto layered = listOf({"!com.*", "+com.acme.*", "-com.acme.gen.*"});
  EXPECT_EQ(computeFilterState("com.x.Y", layered.get()), 1);
  EXPECT_EQ(computeFilterState("com.acme.Y", layered.get()), 3);
  EXPECT_EQ(computeFilterState("com.acme.gen.Y", layered.get()), 2);
  // Without a star the whole name would have to be java. for a match, so nothing is excluded. The
  // pattern java.* in turn leaves javax alone because of its dot.
  auto java = listOf({"!java."});
  EXPECT_EQ(computeFilterState("java.lang.String", java.get()), 0);
  auto javaStar = listOf({"!java.*"});
  EXPECT_EQ(computeFilterState("java.lang.String", javaStar.get()), 1);
  EXPECT_EQ(computeFilterState("javax.swing.JFrame", javaStar.get()), 0);
  auto ignoreCase = listOf({"!com.acme.*"}, true);
  EXPECT_EQ(computeFilterState("com.ACME.Foo", ignoreCase.get()), 1);
  // An empty pattern matches nothing in an exact comparison, so the default of the leading !
  // remains, which is 0.
  auto emptyPattern = listOf({"!", "+"});
  EXPECT_EQ(computeFilterState("a.B", emptyPattern.get()), 0);
  // A lambda class is 2 whatever the list says, even without a list. By the entries alone this
  // name would give 0.
  EXPECT_EQ(computeFilterState("a.B$$Lambda$12/0x1", exclusiveFirst.get()), 2);
  EXPECT_EQ(computeFilterState("a.B$$Lambda$12/0x1", nullptr), 2);
  EXPECT_EQ(computeFilterState("a.B", nullptr), 0);
}

// The mode decides how + entries match and what they answer; the qualified flag decides whether
// proxies and names without a package escape a ! entry.
TEST(ComputeClassFilterState, ModesQualifiedCheckAndLambdas) {
  // Mode 0: inclusive entries match as prefixes and answer 0.
  EXPECT_EQ(classState({"+java."}, "java.lang.String", false, 0), 0);
  // As a prefix java. misses javax.swing.JFrame, which falls to the default 1 of a leading +.
  // Without the dot the prefix takes it in and the answer is 0.
  EXPECT_EQ(classState({"+java."}, "javax.swing.JFrame", false, 0), 1);
  EXPECT_EQ(classState({"+java"}, "javax.swing.JFrame", false, 0), 0);
  EXPECT_EQ(classState({"+java"}, "java.lang.String", false, 0), 0);
  // Mode 1: inclusive entries are exact and answer 3.
  EXPECT_EQ(classState({"+java."}, "java.lang.String", false, 1), 1);
  // The star lets the exact pattern reach the end of the name; without it the case above falls to
  // the default 1.
  EXPECT_EQ(classState({"+java.*"}, "java.lang.String", false, 1), 3);
  // Exclusive entries are exact in every mode.
  EXPECT_EQ(classState({"!java."}, "java.lang.String", false, 0), 0);
  EXPECT_EQ(classState({"!java.*"}, "java.lang.String", false, 0), 1);
  // Lambdas: 4 in mode 2, else 2.
  EXPECT_EQ(classState({}, "a.B$$Lambda$1", false, 2), 4);
  EXPECT_EQ(classState({}, "a.B$$Lambda$1", true, 0), 2);
  // The qualified check: the default package and com.sun.proxy give 0.
  EXPECT_EQ(classState({"!*"}, "Main", true, 0), 0);
  EXPECT_EQ(classState({"!*"}, "Main", false, 0), 1);
  EXPECT_EQ(classState({"!*"}, "com.sun.proxy.$Proxy1", true, 0), 0);
  EXPECT_EQ(classState({"!*"}, "com/sun/proxy/$Proxy1", true, 0), 0);
  // The exemption lifts a ! entry but not a - entry, so the same proxy still gets 2.
  EXPECT_EQ(classState({"-*"}, "com.sun.proxy.$Proxy1", true, 0), 2);
  EXPECT_EQ(classState({"!*"}, "com.sun.proxy.$Proxy1", false, 0), 1);
  EXPECT_EQ(classState({}, "a.B", true, 0), 0);
}

// Which name is tested depends on the method: the name of its class, the display name once the
// class has one, or for a cumul node its own name unless a display class is set.
TEST(ComputeMethodFilterState, ClassesNodesAndDisplayNames) {
  auto list = listOf({"!com.gen.*"});
  ClassData generated("com.gen.Proxy7", 0);
  ClassData cumul("_mervolant_cumul_class", 80);
  ClassData annotation("_mervolant_annotation_class", 50);
  MethodDesc method;
  method.init(&generated, "run", 3, "()V", 3, nullptr, nullptr);
  EXPECT_EQ(computeMethodFilterState(list.get(), &method), 1);
  // com.gen.Proxy7 falls under com.gen.* and gave 1; from here on app.Shown is tested instead and
  // gives 0.
  generated.setDisplayName("app.Shown");
  EXPECT_EQ(computeMethodFilterState(list.get(), &method), 0);
  MethodDesc node(&cumul, "com.gen.Other", 13);
  EXPECT_EQ(computeMethodFilterState(list.get(), &node), 1);
  // The node's own name, com.gen.Other, would still give 1. The display class is shown as
  // app.Shown, and that name counts.
  node._displayClass = &generated;
  EXPECT_EQ(computeMethodFilterState(list.get(), &node), 0);
  MethodDesc merged(&annotation, "merged nodes", 12);
  EXPECT_EQ(computeMethodFilterState(list.get(), &merged), 0);
  EXPECT_EQ(computeMethodFilterState(list.get(), nullptr), 0);
}

// The stream form of a request: a flag, then, if it is true, the case byte, the number of entries
// and the entries.
std::vector<char> providerRequest(bool present, std::initializer_list<const char*> entries) {
  return written([&](DataWriter& w) {
    w.writeBoolean(present);
    if (!present) return;
    w.writeByte(0);
    w.writeInt(static_cast<std::int32_t>(entries.size()));
    for (const char* e : entries) w.writeString(e);
  });
}

TEST(PayloadClassViewFilterProvider, CachesPerListAndForgetsOnChange) {
  PayloadClassViewFilterProvider provider;
  ClassData owner("com.acme.A", 0);
  MethodDesc method;
  method.init(&owner, "run", 3, "()V", 3, nullptr, nullptr);
  EXPECT_EQ(provider.getFilterState(&method), 0);

  auto first = providerRequest(true, {"!com.acme.*"});
  provider.readFilters(*readerOver(first));
  EXPECT_EQ(provider.getFilterState(&method), 1);
  // The cache answers until the list changes: a renamed class keeps its state.
  std::free(owner._name);
  owner._name = copyText("org.Other");
  // An equal list is not a change, so the cached 1 stands. Worked out afresh, org.Other would
  // match nothing and give 0.
  provider.readFilters(*readerOver(first));
  EXPECT_EQ(provider.getFilterState(&method), 1);
  // A different list drops the cache: org.Other is looked at again, matches +org.* and gives 3.
  auto second = providerRequest(true, {"!com.acme.*", "+org.*"});
  provider.readFilters(*readerOver(second));
  EXPECT_EQ(provider.getFilterState(&method), 3);
  // A request whose flag is false takes the list away, and the cached 3 with it.
  auto none = providerRequest(false, {});
  provider.readFilters(*readerOver(none));
  EXPECT_EQ(provider.list(), nullptr);
  EXPECT_EQ(provider.getFilterState(&method), 0);
}

// Two lists are equal if their entries and their case rule agree. An empty list equals a null one,
// a list with entries does not.
TEST(FilterList, StreamFormEqualityAndTruncation) {
  auto bytes = written([](DataWriter& w) {
    w.writeByte(1);
    w.writeInt(2);
    w.writeString("+a.*");
    w.writeString("!b.*");
  });
  FilterList list;
  list.read(*readerOver(bytes));
  ASSERT_EQ(list.count(), 2);
  EXPECT_TRUE(list.ignoreCase());
  EXPECT_STREQ(list.entries()[1], "!b.*");
  auto same = listOf({"+a.*", "!b.*"}, true);
  EXPECT_TRUE(list.equals(same.get()));
  auto otherCase = listOf({"+a.*", "!b.*"}, false);
  EXPECT_FALSE(list.equals(otherCase.get()));
  FilterList empty;
  EXPECT_TRUE(empty.equals(nullptr));
  EXPECT_FALSE(list.equals(nullptr));

  // The count goes far beyond the data, so reading fails at the second entry and keeps the first.
  // The result is 1 and not 3, because reading into a used list replaces its two old entries.
  auto huge = written([](DataWriter& w) {
    w.writeByte(0);
    w.writeInt(0x7fffffff);
    w.writeString("!x.*");
  });
  auto r = readerOver(huge);
  list.read(*r);
  EXPECT_TRUE(r->isFailed());
  EXPECT_EQ(list.count(), 1);
}

} // namespace
} // namespace mervolant

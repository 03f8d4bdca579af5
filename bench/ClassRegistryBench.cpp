// The class registry against std::unordered_map, on the classes of the JDK
// 17 corpus:
//  - class record by tag: findClassDataByTag (the lock-free tag map) versus
//    an unordered_map from the same tags to the same records, same lookups;
//  - method record by jmethodID: getMethodDesc without an environment (the
//    lock-free id map) versus an unordered_map of the same ids;
//  - registration: createClassDataFromSignature for every corpus class
//    (record, class node, package node, registration in the part) versus
//    inserting the same names into an unordered_map.
// Both sides run interleaved in rounds after an equal time-based warm-up;
// the ratio (registry / unordered_map) is printed as min and median.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "../tests/unit/tessaformc/ClassCorpus.h"
#include "core/ClassData.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/LockMask.h"
#include "core/MethodDesc.h"
#include "core/SessionSettings.h"

namespace mervolant {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// JVM signatures of the corpus classes: <module>/<package path>/<Name>.class.
std::vector<std::string> corpusSignatures() {
  std::string dir = tessaform_test::ensureJdkCorpus(MERVOLANT_JAVA_HOME, MERVOLANT_TEST_BUILD_DIR, "jdk17");
  std::vector<std::string> signatures;
  for (const std::string& file : tessaform_test::listClassFiles(dir, false)) {
    std::string relative = file.substr(dir.size() + 1);
    relative = relative.substr(relative.find('/') + 1);
    relative.resize(relative.size() - 6);
    signatures.push_back("L" + relative + ";");
  }
  return signatures;
}

// Runs `ours` and `theirs` alternately: each warms up for the same time, then
// `rounds` rounds of both; answers the per-round nanoseconds per item.
template <class Ours, class Theirs>
void compare(const char* what, int rounds, double warmUpSeconds, double items, Ours ours, Theirs theirs) {
  for (auto start = Clock::now(); secondsSince(start) < warmUpSeconds;) ours();
  for (auto start = Clock::now(); secondsSince(start) < warmUpSeconds;) theirs();
  std::vector<double> ratios;
  double bestOurs = 1e300;
  double bestTheirs = 1e300;
  for (int round = 0; round < rounds; ++round) {
    auto a = Clock::now();
    ours();
    double tOurs = secondsSince(a);
    auto b = Clock::now();
    theirs();
    double tTheirs = secondsSince(b);
    bestOurs = std::min(bestOurs, tOurs);
    bestTheirs = std::min(bestTheirs, tTheirs);
    ratios.push_back(tOurs / tTheirs);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("%-34s registry %9.2f ns  unordered_map %9.2f ns  ratio min %.2f median %.2f\n", what,
              bestOurs * 1e9 / items, bestTheirs * 1e9 / items, ratios.front(), ratios[ratios.size() / 2]);
}

volatile std::uintptr_t gSink = 0;

int run() {
  gSession->_settings = new SessionSettings();
  auto* part = new LiveClassProfilingSession(gSession);
  std::vector<std::string> signatures = corpusSignatures();
  if (signatures.empty()) {
    std::printf("no JDK corpus\n");
    return 1;
  }
  std::printf("%zu corpus classes\n", signatures.size());

  // Records with tags and method ids as the live registry would give them.
  std::vector<ClassData*> records;
  std::vector<std::uint64_t> tags;
  std::vector<jmethodID> methodIds;
  std::unordered_map<std::uint64_t, ClassData*> tagMap;
  std::unordered_map<jmethodID, MethodDesc*> idMap;
  gSession->lock(CLASS_LOCK, nullptr);
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    ClassData* record = createClassDataFromSignature(signatures[i].c_str(), true);
    std::uint64_t tag = ++gTagCounter;
    registerClassTag(tag, record);
    tagMap.emplace(tag, record);
    records.push_back(record);
    tags.push_back(tag);
    MethodDesc* m = findOrCreateMethodDesc(record->_name, "run", 3, "()V", 3, true);
    // jmethodIDs are addresses of the VM's method slots: distinct aligned words.
    auto id = reinterpret_cast<jmethodID>(static_cast<std::uintptr_t>(0x7f0000000000ull + 8 * i));
    registerMethodId(id, m);
    idMap.emplace(id, m);
    methodIds.push_back(id);
  }
  gSession->unlock(CLASS_LOCK, nullptr);

  std::mt19937 random(7);
  std::shuffle(tags.begin(), tags.end(), random);
  std::shuffle(methodIds.begin(), methodIds.end(), random);
  const auto n = static_cast<double>(tags.size());

  compare("getClassData by tag (hit)", 31, 0.3, n,
          [&] {
            std::uintptr_t sum = 0;
            for (std::uint64_t tag : tags) sum += reinterpret_cast<std::uintptr_t>(findClassDataByTag(tag));
            gSink = gSink + sum;
          },
          [&] {
            std::uintptr_t sum = 0;
            for (std::uint64_t tag : tags) sum += reinterpret_cast<std::uintptr_t>(tagMap.find(tag)->second);
            gSink = gSink + sum;
          });
  compare("getMethodDesc by jmethodID (hit)", 31, 0.3, n,
          [&] {
            std::uintptr_t sum = 0;
            for (jmethodID id : methodIds) sum += reinterpret_cast<std::uintptr_t>(getMethodDesc(id, nullptr, false));
            gSink = gSink + sum;
          },
          [&] {
            std::uintptr_t sum = 0;
            for (jmethodID id : methodIds) sum += reinterpret_cast<std::uintptr_t>(idMap.find(id)->second);
            gSink = gSink + sum;
          });
  // Every round registers the corpus anew (records are never freed), so the
  // warm-up is one round each.
  std::vector<std::string> names;
  for (const std::string& s : signatures) {
    std::string name = s.substr(1, s.size() - 2);
    std::replace(name.begin(), name.end(), '/', '.');
    names.push_back(name);
  }
  compare("register the corpus classes", 5, 0.0, n,
          [&] {
            gSession->lock(CLASS_LOCK, nullptr);
            for (const std::string& s : signatures) gSink = gSink + reinterpret_cast<std::uintptr_t>(createClassDataFromSignature(s.c_str(), true));
            gSession->unlock(CLASS_LOCK, nullptr);
          },
          [&] {
            std::unordered_map<std::string, ClassData*> map;
            for (std::size_t i = 0; i < names.size(); ++i) map.emplace(names[i], records[i]);
            gSink = gSink + map.size();
          });
  (void)part;
  return 0;
}

} // namespace
} // namespace mervolant

int main() { return mervolant::run(); }

// Costs of the class-load instrumentation, each side of a comparison run in
// alternating rounds of one run with the same time-based warm-up; ratios as
// min and median over the rounds.
//
//  1. The transformer over every class of the JDK 17 corpus in memory, CPU
//     instrumentation of every method (entry, exits, catch-all; ours also
//     handler and constructor-call callbacks and the registry's records),
//     against ASM giving every method an entry call, exit calls and a
//     catch-all with frames recomputed (bench/java/AsmTransformerBench.java):
//     classes/s.
//  2. javac compiling the verifier's small project with the agent
//     instrumenting everything (JDK classes too) against javac without agent:
//     wall time.
//  3. An empty static method called in a loop, instrumented by the agent
//     against the same program without the agent: ns per call.
//
//   bench_InstrumentationBench [--rounds=N] [--seconds=S] [--warmup=W] [--only=1|2|3] [--no_asm]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "ClassBenchSupport.h"
#include "core/AgentOptions.h"
#include "core/JvmtiEvents.h"
#include "core/LiveClassProfilingSession.h"
#include "core/LiveProfilingSession.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "instrument/ClassTransformer.h"

using namespace mervolant;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Options {
  int rounds = 3;
  double seconds = 3;
  double warmUp = 2;
  int only = 0;
  bool noAsm = false;  // our side of 1 alone (for profiling)
};

struct Ratios {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  void print(const char* what) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return;
    std::printf("%s: min %.2f median %.2f over %zu rounds\n", what, values.front(), values[values.size() / 2],
                values.size());
  }
};

// Runs a command and answers the first number after `key` on its standard
// output, or -1.
double runForNumber(const std::string& command, const char* key) {
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char line[512];
  double value = -1;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const char* at = std::strstr(line, key);
    if (at != nullptr) value = std::atof(at + std::strlen(key));
  }
  return pclose(pipe) == 0 ? value : -1;
}

double runForSeconds(const std::string& command) {
  auto start = Clock::now();
  int rc = std::system(command.c_str());
  return rc == 0 ? secondsSince(start) : -1;
}

std::string tempDir() {
  char templ[] = "/tmp/mv-instr-bench-XXXXXX";
  const char* d = mkdtemp(templ);
  return d != nullptr ? d : "/tmp";
}

std::string agentOptions(const std::string& config, const char* extra) {
  int port = 20000 + int(getpid() % 20000);
  return "nowait,port=" + std::to_string(port) + ",address=127.0.0.1,config=" + config + ",id=1" + extra;
}

void transformerRounds(const Options& o) {
  class_bench::Corpus corpus;
  class_bench::loadCorpus(corpus);
  auto* settings = new SessionSettings();
  settings->instrumentationType = 1;
  gSession->_settings = settings;
  auto* part = new LiveClassProfilingSession(gSession);
  part->setFilters({}, nullptr);
  gAgentOptions.instrumentJre = true;
  gVmLive.store(true);
  gNativeMethodInstrumentation.store(false);
  long changed = 0;
  auto ours = [&](double seconds) {
    long done = 0;
    auto start = Clock::now();
    while (secondsSince(start) < seconds) {
      for (const auto& bytes : corpus.classes) {
        std::uint8_t* out = nullptr;
        std::int32_t n = 0;
        gSession->lock(CLASS_LOCK, nullptr);
        transformClassFile(nullptr, bytes.data(), std::int32_t(bytes.size()), &out, &n, false);
        gSession->unlock(CLASS_LOCK, nullptr);
        changed += out != nullptr;
        std::free(out);
        ++done;
      }
    }
    return double(done) / secondsSince(start);
  };
  std::string self = __FILE__;
  std::string harness = self.substr(0, self.find_last_of('/')) + "/java/AsmTransformerBench.java";
  std::string asmCommand = std::string("'") + MERVOLANT_JAVA_HOME +
                           "/bin/java' -Xms2g -cp /usr/share/java/asm.jar:/usr/share/java/asm-tree.jar:"
                           "/usr/share/java/asm-commons.jar '" + harness + "' '" + corpus.dir + "' " +
                           std::to_string(o.warmUp) + " " + std::to_string(o.seconds);
  std::printf("1. transformer, CPU instrumentation of every method of %zu JDK classes, against ASM entry/exit/catch-all\n",
              corpus.classes.size());
  Ratios ratios;
  for (int r = 0; r < o.rounds; ++r) {
    ours(o.warmUp);
    changed = 0;
    double mine = ours(o.seconds);
    double theirs = o.noAsm ? -1 : runForNumber(asmCommand, "asm ");
    std::printf("  round %d: ours %.0f classes/s (%ld changed), ASM %.0f classes/s\n", r + 1, mine, changed, theirs);
    if (theirs > 0) ratios.add(mine / theirs);
  }
  ratios.print("  ours / ASM (classes/s)");
}

void javacRounds(const Options& o, const std::string& work, const std::string& config, const std::string& lib) {
  std::string sources = std::string(MERVOLANT_TEST_SOURCE_DIR) + "/tests/verifier/java/project";
  std::string files = "$(find '" + sources + "' -name '*.java')";
  std::string javac = std::string("'") + MERVOLANT_JAVA_HOME + "/bin/javac'";
  std::string plain = javac + " -d '" + work + "/plain' " + files + " >/dev/null 2>&1";
  std::string agent = javac + " '-J-agentpath:" + lib + "=" + agentOptions(config, ",instrument-jre") + "' -d '" +
                      work + "/agent' " + files + " >/dev/null 2>&1";
  std::printf("2. javac on a small project: full instrumentation (JDK classes too) against no agent\n");
  runForSeconds(plain);
  runForSeconds(agent);
  Ratios ratios;
  for (int r = 0; r < o.rounds; ++r) {
    double without = runForSeconds(plain);
    double with = runForSeconds(agent);
    std::printf("  round %d: no agent %.2f s, instrumented %.2f s\n", r + 1, without, with);
    if (without > 0 && with > 0) ratios.add(with / without);
  }
  ratios.print("  instrumented / no agent (wall time)");
}

void callRounds(const Options& o, const std::string& config, const std::string& lib) {
  std::string self = __FILE__;
  std::string program = self.substr(0, self.find_last_of('/')) + "/java/EmptyCallBench.java";
  std::string java = std::string("'") + MERVOLANT_JAVA_HOME + "/bin/java'";
  std::string args = " '" + program + "' " + std::to_string(o.warmUp) + " " + std::to_string(o.seconds) + " 2>/dev/null";
  std::string plain = java + args;
  std::string agent = java + " '-agentpath:" + lib + "=" + agentOptions(config, "") + "'" + args;
  std::printf("3. an empty static method called in a loop: instrumented against not\n");
  Ratios diffs;
  for (int r = 0; r < o.rounds; ++r) {
    double without = runForNumber(plain, "ns_per_call ");
    double with = runForNumber(agent, "ns_per_call ");
    std::printf("  round %d: uninstrumented %.3f ns/call, instrumented %.3f ns/call\n", r + 1, without, with);
    if (without >= 0 && with >= 0) diffs.add(with - without);
  }
  diffs.print("  added cost per call (ns)");
}

} // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0) o.rounds = std::max(1, std::atoi(argv[i] + 9));
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) o.seconds = std::atof(argv[i] + 10);
    if (std::strncmp(argv[i], "--warmup=", 9) == 0) o.warmUp = std::atof(argv[i] + 9);
    if (std::strncmp(argv[i], "--only=", 7) == 0) o.only = std::atoi(argv[i] + 7);
    if (std::strcmp(argv[i], "--no_asm") == 0) o.noAsm = true;
  }
  std::string work = tempDir();
  std::string config = work + "/config.xml";
  if (std::FILE* f = std::fopen(config.c_str(), "w")) {
    std::fputs("<?xml version=\"1.0\"?>\n<config><session id=\"1\" instrumentationType=\"1\"/></config>\n", f);
    std::fclose(f);
  }
  std::string lib = std::string(MERVOLANT_TEST_BUILD_DIR) + "/lib/libmervolantti.so";
  if (o.only == 0 || o.only == 2) javacRounds(o, work, config, lib);
  if (o.only == 0 || o.only == 3) callRounds(o, config, lib);
  if (o.only == 0 || o.only == 1) transformerRounds(o);
  std::string cleanup = "rm -rf '" + work + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}

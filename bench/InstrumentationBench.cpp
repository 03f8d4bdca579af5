// Costs of the class-load instrumentation, each side of a comparison run in
// alternating rounds of one run with the same time-based warm-up; ratios as
// min and median over the rounds.
//
//  1. The transformer over every class of the JDK 17 corpus in memory, CPU
//     instrumentation of every method (entry, every return, every handler,
//     the appended catch-all, wrapped constructor calls, the record of the
//     method and once per class of each callee), against ASM making the same insertions
//     and lookups (bench/java/AsmTransformerBench.java) with an AdviceAdapter
//     and with a plain MethodVisitor, in one long-lived JVM: classes/s.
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
#include "wiring/JvmtiEvents.h"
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

// The ASM side of comparison 1: one long-lived JVM holding the corpus, told
// on its standard input what to run for how long; its answers go to a file.
class AsmSide {
 public:
  // Not started without a corpus.
  AsmSide(const std::string& corpusDir, const std::string& work) : out_(work + "/asm.out") {
    if (corpusDir.empty()) return;
    std::string self = __FILE__;
    std::string harness = self.substr(0, self.find_last_of('/')) + "/java/AsmTransformerBench.java";
    std::string command = std::string("'") + MERVOLANT_JAVA_HOME +
                          "/bin/java' -Xms2g -cp /usr/share/java/asm.jar:/usr/share/java/asm-tree.jar:"
                          "/usr/share/java/asm-commons.jar '" + harness + "' '" + corpusDir + "' > '" + out_ + "'";
    pipe_ = popen(command.c_str(), "w");
    ready_ = pipe_ != nullptr && !nextLine().empty();
  }
  ~AsmSide() {
    if (pipe_ != nullptr) pclose(pipe_);
  }
  bool ready() const { return ready_; }
  // Runs `variant` for `seconds`: classes/s (or -1), and the output bytes of one pass.
  double run(const char* variant, double seconds, long* bytes) {
    if (!ready_) return -1;
    std::fprintf(pipe_, "%s %.3f\n", variant, seconds);
    std::fflush(pipe_);
    std::string line = nextLine();
    double rate = -1;
    if (std::sscanf(line.c_str(), "rate %lf %ld", &rate, bytes) != 2) rate = -1;
    return rate;
  }

 private:
  // The next line of the answers, waiting for it (at most two minutes).
  std::string nextLine() {
    auto start = Clock::now();
    while (secondsSince(start) < 120) {
      if (std::FILE* f = std::fopen(out_.c_str(), "r")) {
        char line[512];
        std::size_t n = 0;
        std::string found;
        while (std::fgets(line, sizeof line, f) != nullptr) {
          if (n++ == seen_ && std::strchr(line, '\n') != nullptr) found = line;
        }
        std::fclose(f);
        if (!found.empty()) {
          ++seen_;
          return found;
        }
      }
      usleep(20000);
    }
    return "";
  }

  std::string out_;
  std::FILE* pipe_ = nullptr;
  bool ready_ = false;
  std::size_t seen_ = 0;
};

void transformerRounds(const Options& o, const std::string& work) {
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
  long outBytes = 0;
  auto ours = [&](double seconds) {
    long done = 0;
    changed = 0;
    outBytes = 0;
    bool first = true;
    auto start = Clock::now();
    while (secondsSince(start) < seconds) {
      for (const auto& bytes : corpus.classes) {
        std::uint8_t* out = nullptr;
        std::int32_t n = 0;
        gSession->lock(CLASS_LOCK, nullptr);
        transformClassFile(nullptr, bytes.data(), std::int32_t(bytes.size()), &out, &n, false);
        gSession->unlock(CLASS_LOCK, nullptr);
        if (first) {
          changed += out != nullptr;
          outBytes += out != nullptr ? n : long(bytes.size());
        }
        std::free(out);
        ++done;
      }
      first = false;
    }
    return double(done) / secondsSince(start);
  };
  std::printf("1. transformer over %zu JDK classes: CPU instrumentation of every method (entry, every return,\n"
              "   every handler, appended catch-all with its frame, wrapped constructor calls, the method's record\n"
              "   and once per class each callee's) against ASM making the same insertions and lookups with an AdviceAdapter\n"
              "   (frames expanded and compressed again) and with a plain MethodVisitor (frames as read), both\n"
              "   writing with ClassWriter(reader, 0); classes/s\n",
              corpus.classes.size());
  AsmSide asmSide(o.noAsm ? std::string() : corpus.dir, work);
  if (!o.noAsm && !asmSide.ready()) std::printf("  (ASM side did not start)\n");
  long asmBytes = 0;
  ours(o.warmUp);
  if (!o.noAsm) {
    asmSide.run("advice", o.warmUp, &asmBytes);
    asmSide.run("plain", o.warmUp, &asmBytes);
  }
  Ratios advice;
  Ratios plain;
  for (int r = 0; r < o.rounds; ++r) {
    double mine = 0;
    double withAdvice = -1;
    double withPlain = -1;
    long adviceBytes = 0;
    long plainBytes = 0;
    // The order of the three turns moves by one every round.
    for (int turn = 0; turn < 3; ++turn) {
      int side = (turn + r) % 3;
      if (side == 0) mine = ours(o.seconds);
      if (side == 1 && !o.noAsm) withAdvice = asmSide.run("advice", o.seconds, &adviceBytes);
      if (side == 2 && !o.noAsm) withPlain = asmSide.run("plain", o.seconds, &plainBytes);
    }
    std::printf("  round %d: ours %.0f classes/s (%ld changed, %ld bytes out), ASM advice %.0f (%ld bytes), "
                "ASM plain %.0f (%ld bytes)\n",
                r + 1, mine, changed, outBytes, withAdvice, adviceBytes, withPlain, plainBytes);
    if (withAdvice > 0) advice.add(mine / withAdvice);
    if (withPlain > 0) plain.add(mine / withPlain);
  }
  advice.print("  ours / ASM AdviceAdapter (classes/s)");
  plain.print("  ours / ASM plain visitor (classes/s)");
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
  if (o.only == 0 || o.only == 1) transformerRounds(o, work);
  std::string cleanup = "rm -rf '" + work + "'";
  return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}

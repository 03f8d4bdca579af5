// What the allocation hooks cost while allocation recording is off: two JVMs
// run the same Java loops (new Object() into a sink, new int[4] into a sink),
// timed inside each JVM. The hooked JVM runs under the agent with array
// allocations instrumented and Object's constructor calling the agent's
// allocation callee; the plain JVM has no agent. The driver gives both the
// same time-based warm-up, then lets them take turns for several rounds and
// prints per round each side's ns per allocation and the ratio hooked/plain,
// then the min and median ratio over the rounds.
//
// Usage: bench_AllocationHookBench [rounds [allocations-per-round [warm-up-seconds]]];
// the port is MERVOLANT_BENCH_PORT (default 28850), the JDK
// MERVOLANT_BENCH_JAVA_HOME (default the build's JAVA_HOME).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One JVM taking commands through files of the shared folder and answering
// on its standard output.
class Side {
 public:
  Side(const std::string& name, const fs::path& dir, const std::string& command) : name_(name), dir_(dir) {
    pipe_ = popen(command.c_str(), "r");
  }
  ~Side() {
    if (pipe_ != nullptr) pclose(pipe_);
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  // The next line starting with `prefix` (the agent's console lines pass
  // by); empty at the end of the output.
  std::string expect(const std::string& prefix) {
    char buffer[1024];
    while (pipe_ != nullptr && std::fgets(buffer, sizeof buffer, pipe_) != nullptr) {
      std::string line(buffer);
      if (line.compare(0, prefix.size(), prefix) == 0) return line;
      if (line.find("ERROR") != std::string::npos || line.find("Exception") != std::string::npos) {
        std::fprintf(stderr, "%s: %s", name_.c_str(), line.c_str());
      }
    }
    return "";
  }

  std::string send(const std::string& command, const std::string& answer) {
    fs::path temp = dir_ / (name_ + ".tmp");
    {
      std::ofstream out(temp);
      out << command << "\n";
    }
    fs::rename(temp, dir_ / (name_ + "-" + std::to_string(turn_++)));
    return expect(answer);
  }

 private:
  std::string name_;
  fs::path dir_;
  std::FILE* pipe_ = nullptr;
  int turn_ = 0;
};

bool parseTimes(const std::string& line, double* objects, double* arrays) {
  return std::sscanf(line.c_str(), "times %lf %lf", objects, arrays) == 2;
}

} // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 11;
  long allocations = argc > 2 ? std::atol(argv[2]) : 20000000L;
  double warmUpSeconds = argc > 3 ? std::atof(argv[3]) : 3.0;
  const char* portText = std::getenv("MERVOLANT_BENCH_PORT");
  std::string port = portText != nullptr ? portText : "28850";
  const char* javaHome = std::getenv("MERVOLANT_BENCH_JAVA_HOME");
  if (rounds < 1 || allocations < 1) {
    std::fprintf(stderr, "rounds and allocations must be at least 1\n");
    return 2;
  }

  std::random_device seed;
  fs::path dir = fs::temp_directory_path() / ("mv-alloc-bench-" + std::to_string(seed()));
  fs::create_directories(dir);
  fs::path config = dir / "config.xml";
  {
    // Sampling: no CPU instrumentation of the loops, only the allocation hooks.
    std::ofstream out(config);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n"
           "  <session id=\"1\" instrumentationType=\"3\"></session>\n</config>\n";
  }
  std::string java = quoted(std::string(javaHome != nullptr ? javaHome : MERVOLANT_JAVA_HOME) + "/bin/java");
  std::string tail = " -cp " + quoted(MERVOLANT_ALLOC_HOOK_JAR) + " alloc.AllocationHookBench " +
                     quoted(dir.string()) + " %s " + std::to_string(allocations) + " 2>&1";
  auto commandFor = [&](const std::string& side, const std::string& jvmArgs) {
    std::string t = tail;
    t.replace(t.find("%s"), 2, side);
    return java + " " + jvmArgs + t;
  };
  std::string agent = quoted("-agentpath:" + std::string(MERVOLANT_TEST_BUILD_DIR) + "/lib/libmervolantti.so=nowait,port=" +
                             port + ",config=" + config.string() + ",id=1") +
                      " -Dbench.hooks=true";
  Side hooked("hooked", dir, commandFor("hooked", agent));
  Side plain("plain", dir, commandFor("plain", ""));
  if (hooked.expect("ready").empty() || plain.expect("ready").empty()) {
    std::fprintf(stderr, "a JVM did not start\n");
    fs::remove_all(dir);
    return 1;
  }

  // Equal warm-up: the sides take turns of a quarter of a second each.
  int warmTurns = std::max(1, int(warmUpSeconds / 0.25));
  for (int i = 0; i < warmTurns; ++i) {
    hooked.send("warm 0.25", "warm");
    plain.send("warm 0.25", "warm");
  }

  std::printf("Both sides allocate %ld times new Object() and then %ld times new int[4] into a sink, timed in "
              "their JVM; the hooked one runs under the agent (allocation recording off) with Object's constructor "
              "hook and the array hook, the plain one without an agent.\n",
              allocations, allocations);
  std::printf("Target: the ratio hooked/plain within a few percent.\n");
  std::printf("%-6s %12s %12s %8s %12s %12s %8s\n", "round", "obj plain", "obj hooked", "ratio", "arr plain",
              "arr hooked", "ratio");
  std::vector<double> objectRatios, arrayRatios;
  for (int r = 0; r < rounds; ++r) {
    // Alternating which side goes first evens out drifts within a round.
    bool plainFirst = r % 2 == 0;
    std::string first = (plainFirst ? plain : hooked).send("run", "times");
    std::string second = (plainFirst ? hooked : plain).send("run", "times");
    double po = 0, pa = 0, ho = 0, ha = 0;
    if (!parseTimes(plainFirst ? first : second, &po, &pa) || !parseTimes(plainFirst ? second : first, &ho, &ha)) {
      std::fprintf(stderr, "a JVM stopped answering\n");
      fs::remove_all(dir);
      return 1;
    }
    objectRatios.push_back(ho / po);
    arrayRatios.push_back(ha / pa);
    std::printf("%-6d %9.2f ns %9.2f ns %8.3f %9.2f ns %9.2f ns %8.3f\n", r + 1, po, ho, ho / po, pa, ha, ha / pa);
  }
  std::printf("new Object(): ratio hooked/plain min %.3f median %.3f; new int[4]: min %.3f median %.3f (%d rounds)\n",
              *std::min_element(objectRatios.begin(), objectRatios.end()), median(objectRatios),
              *std::min_element(arrayRatios.begin(), arrayRatios.end()), median(arrayRatios), rounds);
  hooked.send("quit", "\x01");
  plain.send("quit", "\x01");
  fs::remove_all(dir);
  return 0;
}

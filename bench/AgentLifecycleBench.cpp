// What the agent adds to a JVM's start and exit: runs of `java -version`
// (the JVM starts, prints its version and ends) without and with the agent
// (nowait, listening on a port), interleaved, after an equal time-based
// warm-up, several rounds; prints per round the median of each side, their
// difference and their ratio, then the min and median of both over the rounds.
//
// Usage: bench_AgentLifecycleBench [rounds [pairs-per-round [warm-up-seconds
// [library]]]]; the port is MERVOLANT_BENCH_PORT (default 28849), the JDK
// MERVOLANT_BENCH_JAVA_HOME (default the build's JAVA_HOME).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string quoted(const std::string& s) { return "'" + s + "'"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Seconds one run of the command takes, or a negative value when it failed.
double timeRun(const std::string& command) {
  Clock::time_point start = Clock::now();
  int status = std::system(command.c_str());
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return status == 0 ? seconds : -1;
}

// The agent's console output of one run, to check that it listens.
std::string consoleOf(const std::string& command) {
  std::string out;
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

} // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  int pairs = argc > 2 ? std::atoi(argv[2]) : 10;
  double warmUpSeconds = argc > 3 ? std::atof(argv[3]) : 2.0;
  std::string library = argc > 4 ? argv[4] : std::string(MERVOLANT_TEST_BUILD_DIR) + "/lib/libmervolantti.so";
  const char* portText = std::getenv("MERVOLANT_BENCH_PORT");
  std::string port = portText != nullptr ? portText : "28849";
  if (rounds < 1 || pairs < 1) {
    std::fprintf(stderr, "rounds and pairs must be at least 1\n");
    return 2;
  }

  const char* javaHome = std::getenv("MERVOLANT_BENCH_JAVA_HOME");
  std::string java = quoted(std::string(javaHome != nullptr ? javaHome : MERVOLANT_JAVA_HOME) + "/bin/java") +
                     " -Xshare:auto";
  std::string bare = java + " -version";
  std::string agent = java + " " + quoted("-agentpath:" + library + "=nowait,port=" + port) + " -version";
  const std::string quiet = " >/dev/null 2>&1";

  // A run whose agent cannot listen would not measure the agent's waits.
  std::string console = consoleOf(agent);
  if (console.find("Listening on port: " + port + ".") == std::string::npos ||
      console.find("ERROR") != std::string::npos) {
    std::fprintf(stderr, "the agent does not listen on port %s (set MERVOLANT_BENCH_PORT):\n%s", port.c_str(),
                 console.c_str());
    return 1;
  }

  // Equal warm-up: both sides alternate for the same time.
  Clock::time_point warmUpEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(warmUpSeconds));
  while (Clock::now() < warmUpEnd) {
    timeRun(bare + quiet);
    timeRun(agent + quiet);
  }

  std::printf("Both sides run `java -Xshare:auto -version` (JVM start, version, exit); the agent side adds "
              "-agentpath:...=nowait,port=%s.\n",
              port.c_str());
  std::printf("Target: the agent adds under 20 ms.\n");
  std::printf("%-6s %12s %12s %12s %8s\n", "round", "bare ms", "agent ms", "added ms", "ratio");
  std::vector<double> added;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> bareTimes;
    std::vector<double> agentTimes;
    for (int i = 0; i < pairs; ++i) {
      // Alternating which side goes first evens out drifts within a pair.
      bool bareFirst = i % 2 == 0;
      double first = timeRun((bareFirst ? bare : agent) + quiet);
      double second = timeRun((bareFirst ? agent : bare) + quiet);
      if (first < 0 || second < 0) {
        std::fprintf(stderr, "a run failed\n");
        return 1;
      }
      bareTimes.push_back(bareFirst ? first : second);
      agentTimes.push_back(bareFirst ? second : first);
    }
    double b = median(bareTimes) * 1000;
    double a = median(agentTimes) * 1000;
    added.push_back(a - b);
    ratios.push_back(a / b);
    std::printf("%-6d %12.1f %12.1f %12.1f %8.3f\n", r + 1, b, a, a - b, a / b);
  }
  std::printf("added ms: min %.1f median %.1f; ratio agent/bare: min %.3f median %.3f (%d rounds of %d pairs)\n",
              *std::min_element(added.begin(), added.end()), median(added),
              *std::min_element(ratios.begin(), ratios.end()), median(ratios), rounds, pairs);
  return 0;
}

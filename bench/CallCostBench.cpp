// The cost of one instrumented call as the Java half sees it: runs the Java
// program callcost.CallCostBench under the agent (nowait), which times a loop
// calling an empty method whose body calls the agent's entry and exit natives
// against the same loop calling two empty natives of a test library, both
// interleaved in one JVM after an equal warm-up, at fan-out 1 and 100 and with
// 1 and 8 threads, and prints ns per call of both sides, the difference and
// the ratio (min and median over the rounds).
//
// Usage: bench_CallCostBench [rounds [calls-per-thread [warm-up-seconds]]];
// the JDK is MERVOLANT_BENCH_JAVA_HOME (default the build's JAVA_HOME).

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* home = std::getenv("MERVOLANT_BENCH_JAVA_HOME");
  std::string java = std::string(home != nullptr ? home : MERVOLANT_JAVA_HOME) + "/bin/java";
  std::string library = std::string(MERVOLANT_TEST_BUILD_DIR) + "/lib/libmervolantti.so";
  std::string command = "'" + java + "' -agentpath:'" + library + "'=nowait,port=0 -Djava.library.path='" +
                        MERVOLANT_BENCH_NATIVES_DIR + "' -cp '" + MERVOLANT_CALL_COST_JAR + ":" +
                        MERVOLANT_AGENT_JAR + "' callcost.CallCostBench";
  for (int i = 1; i < argc && i < 4; ++i) command += std::string(" '") + argv[i] + "'";
  command += " 2>/dev/null";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}

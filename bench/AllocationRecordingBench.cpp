// The cost of one recorded allocation against the bare JNI call plus SetTag:
// runs the Java program allocrec.AllocationRecordingBench under the agent
// (nowait) and the baseline library's own small agent, which times
// AllocationCallee.registerAllocation0 against a native that only tags the
// object, interleaved in one JVM after an equal warm-up, with 1, 4 and 16
// threads, and prints ns per allocation of both sides and their ratio (min
// and median over the rounds).
//
// Usage: bench_AllocationRecordingBench [rounds [allocations-per-thread [warm-up-seconds [threads,...]]]];
// the JDK is MERVOLANT_BENCH_JAVA_HOME (default the build's JAVA_HOME).

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* home = std::getenv("MERVOLANT_BENCH_JAVA_HOME");
  std::string java = std::string(home != nullptr ? home : MERVOLANT_JAVA_HOME) + "/bin/java";
  std::string library = std::string(MERVOLANT_TEST_BUILD_DIR) + "/lib/libmervolantti.so";
  std::string natives = std::string(MERVOLANT_BENCH_NATIVES_DIR) + "/libmv_bench_tag_natives.so";
  std::string command = "'" + java + "' -agentpath:'" + library + "'=nowait,port=0 -agentpath:'" + natives +
                        "' -Djava.library.path='" + MERVOLANT_BENCH_NATIVES_DIR + "' -cp '" +
                        MERVOLANT_ALLOC_REC_JAR + ":" + MERVOLANT_AGENT_JAR + "' allocrec.AllocationRecordingBench";
  for (int i = 1; i < argc && i < 5; ++i) command += std::string(" '") + argv[i] + "'";
  command += " 2>/dev/null";
  return std::system(command.c_str()) == 0 ? 0 : 1;
}

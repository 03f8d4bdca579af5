#pragma once

// What the class-file and byte-code benchmarks share: the JDK corpus held in
// memory, their command line (google benchmark flags plus --asm_seconds=N and
// --no_asm), a reporter that keeps the counters of each run, and the launch of
// an ASM harness from bench/java in a JVM in source mode.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../tests/unit/tessaformc/ClassCorpus.h"

namespace class_bench {

// Every class of the JDK 17 modules but the module descriptors (they hold
// constants the library refuses; the ASM harnesses skip them too).
struct Corpus {
    std::string dir;
    std::vector<std::vector<std::uint8_t>> classes;
    std::int64_t bytes = 0;
};

inline void loadCorpus(Corpus& c) {
    c.dir = tessaform_test::ensureJdkCorpus(MERVOLANT_JAVA_HOME, MERVOLANT_TEST_BUILD_DIR, "jdk17");
    for (const std::string& file : tessaform_test::listClassFiles(c.dir, false)) {
        std::vector<std::uint8_t> bytes;
        if (tessaform_test::readWholeFile(file, bytes)) {
            c.bytes += std::int64_t(bytes.size());
            c.classes.push_back(std::move(bytes));
        }
    }
}

struct Options {
    double asmSeconds = 5.0;
    bool withAsm = true;
};

// Takes our own flags out of the command line and hands the rest to google benchmark.
inline Options initialize(int argc, char** argv) {
    Options options;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--asm_seconds=", 14) == 0) {
            options.asmSeconds = std::atof(argv[i] + 14);
        } else if (std::strcmp(argv[i], "--no_asm") == 0) {
            options.withAsm = false;
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    return options;
}

// Keeps the counters of every successful run by benchmark name (up to its first '/').
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::map<std::string, double>> counters;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred) {
                std::string name = run.benchmark_name();
                auto& kept = counters[name.substr(0, name.find('/'))];
                for (const auto& [counter, value] : run.counters) {
                    kept[counter] = value.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The counter of a run, or a negative value when there is none.
    double counter(const std::string& benchmark, const std::string& name) const {
        auto run = counters.find(benchmark);
        if (run == counters.end()) {
            return -1;
        }
        auto value = run->second.find(name);
        return value == run->second.end() ? -1 : value->second;
    }
};

// Runs bench/java/`harness` with the jars of /usr/share/java named in `jars`
// on the class path, over `corpusDir` for `seconds` per pass kind. Every line
// it prints is echoed and handed to `line`. False when a jar is missing
// (Debian package libasm-java) or the JVM cannot be started.
inline bool runAsmHarness(const std::string& harness, const std::vector<std::string>& jars,
                          const std::string& corpusDir, double seconds, const std::function<void(const char*)>& line) {
    std::string classPath;
    for (const std::string& jar : jars) {
        std::string path = "/usr/share/java/" + jar;
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            std::fclose(f);
        } else {
            std::printf("ASM comparison skipped: %s is missing (Debian package libasm-java)\n", path.c_str());
            return false;
        }
        classPath += (classPath.empty() ? "" : ":") + path;
    }
    std::string self = __FILE__;
    std::string source = self.substr(0, self.find_last_of('/')) + "/java/" + harness;
    std::string command = std::string("'") + MERVOLANT_JAVA_HOME + "/bin/java' -Xms2g -cp '" + classPath + "' '" +
                          source + "' '" + corpusDir + "' " + std::to_string(seconds);
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    char text[512];
    while (std::fgets(text, sizeof text, pipe) != nullptr) {
        std::fputs(text, stdout);
        line(text);
    }
    return pclose(pipe) == 0;
}

}  // namespace class_bench

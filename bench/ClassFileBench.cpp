// The class-file library over the JDK's own classes held in memory: the load
// hook's cheap pass (header and quick read) and the full read and write-back.
// After its own runs it runs the same work through ASM (bench/java, with
// /usr/share/java/asm.jar) in a JVM and prints our rate against ASM's.
//
//   bench_ClassFileBench [google benchmark flags] [--asm_seconds=N] [--no_asm]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "../tests/unit/tessaformc/ClassCorpus.h"
#include "tessaformc/io/ByteCodeInput_tf.h"
#include "tessaformc/io/ByteCodeOutput_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"

using namespace tessaform;

namespace {

struct Corpus {
    std::string dir;
    std::vector<std::vector<uint8_t>> classes;
    int64_t bytes = 0;
};

Corpus& corpus() {
    static Corpus* c = [] {
        auto* k = new Corpus;
        k->dir = tessaform_test::ensureJdkCorpus(MERVOLANT_JAVA_HOME, MERVOLANT_TEST_BUILD_DIR, "jdk17");
        for (const std::string& file : tessaform_test::listFiles(k->dir, ".class")) {
            // Module descriptors hold constants the library refuses; the ASM side skips them too.
            if (file.size() >= 17 && file.compare(file.size() - 17, 17, "module-info.class") == 0) {
                continue;
            }
            std::vector<uint8_t> bytes;
            if (tessaform_test::readWholeFile(file, bytes)) {
                k->bytes += int64_t(bytes.size());
                k->classes.push_back(std::move(bytes));
            }
        }
        return k;
    }();
    return *c;
}

void setRates(benchmark::State& state, const Corpus& c) {
    state.SetBytesProcessed(state.iterations() * c.bytes);
    state.counters["classes/s"] =
        benchmark::Counter(double(c.classes.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_CheapPass(benchmark::State& state) {
    const Corpus& c = corpus();
    if (c.classes.empty()) {
        state.SkipWithError("no JDK corpus");
        return;
    }
    int64_t methods = 0;
    for (auto _ : state) {
        for (const std::vector<uint8_t>& bytes : c.classes) {
            ClassFile* cf = ClassFile::create();
            ByteCodeInput in{bytes.data(), 0, int32_t(bytes.size())};
            cf->readHeader(in);
            cf->readQuick(in);
            methods += int64_t(cf->methods.size());
            ClassFile::release(cf);
        }
    }
    benchmark::DoNotOptimize(methods);
    setRates(state, c);
}

void BM_RoundTrip(benchmark::State& state) {
    const Corpus& c = corpus();
    if (c.classes.empty()) {
        state.SkipWithError("no JDK corpus");
        return;
    }
    int64_t written = 0;
    for (auto _ : state) {
        for (const std::vector<uint8_t>& bytes : c.classes) {
            ClassFile* cf = ClassFile::create();
            ByteCodeInput in{bytes.data(), 0, int32_t(bytes.size())};
            cf->read(in);
            ByteCodeOutput out;
            cf->write(out);
            // The result leaves as an exactly sized block, as the class-load hook hands it on.
            uint8_t* result = static_cast<uint8_t*>(std::malloc(size_t(out.size)));
            std::memcpy(result, out.data, size_t(out.size));
            written += out.size;
            benchmark::DoNotOptimize(result);
            std::free(result);
            out.freeBuffer();
            ClassFile::release(cf);
        }
    }
    benchmark::DoNotOptimize(written);
    setRates(state, c);
}

BENCHMARK(BM_CheapPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps the rates of our runs for the comparison with ASM.
class RateReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::pair<double, double>> rates;  // name -> classes/s, MB/s

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto classes = run.counters.find("classes/s");
            auto bytes = run.counters.find("bytes_per_second");
            if (classes != run.counters.end() && !run.error_occurred) {
                double mb = bytes != run.counters.end() ? bytes->second.value / 1e6 : 0;
                rates[run.benchmark_name()] = {classes->second.value, mb};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

std::string benchJavaDir() {
    std::string self = __FILE__;
    return self.substr(0, self.find_last_of('/')) + "/java";
}

// Runs the ASM harness; answers kind -> (classes/s, MB/s).
std::map<std::string, std::pair<double, double>> runAsm(const std::string& corpusDir, double seconds) {
    std::map<std::string, std::pair<double, double>> result;
    const char* asmJar = "/usr/share/java/asm.jar";
    if (std::FILE* f = std::fopen(asmJar, "rb")) {
        std::fclose(f);
    } else {
        std::printf("ASM comparison skipped: %s is missing (Debian package libasm-java)\n", asmJar);
        return result;
    }
    std::string command = std::string("'") + MERVOLANT_JAVA_HOME + "/bin/java' -Xms2g -cp " + asmJar + " '" +
                          benchJavaDir() + "/AsmClassFileBench.java' '" + corpusDir + "' " + std::to_string(seconds);
    std::FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char line[512];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::fputs(line, stdout);
        char kind[64];
        double classes = 0, mb = 0;
        if (std::sscanf(line, "asm %63s %lf %lf", kind, &classes, &mb) == 3) {
            result[kind] = {classes, mb};
        }
    }
    pclose(pipe);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    double asmSeconds = 5.0;
    bool withAsm = true;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--asm_seconds=", 14) == 0) {
            asmSeconds = std::atof(argv[i] + 14);
        } else if (std::strcmp(argv[i], "--no_asm") == 0) {
            withAsm = false;
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    const Corpus& c = corpus();
    std::printf("corpus: %zu classes, %.1f MB from %s\n", c.classes.size(), double(c.bytes) / 1e6, c.dir.c_str());
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (!withAsm || c.classes.empty()) {
        return 0;
    }
    auto asmRates = runAsm(c.dir, asmSeconds);
    const std::pair<const char*, const char*> pairs[] = {{"BM_CheapPass", "cheap"}, {"BM_RoundTrip", "roundtrip"}};
    std::printf("\n%-14s %14s %10s %14s %10s %8s\n", "pass", "classes/s", "MB/s", "ASM classes/s", "ASM MB/s",
                "ratio");
    for (const auto& [ours, theirs] : pairs) {
        auto o = reporter.rates.find(std::string(ours) + "/min_time:2.000");
        if (o == reporter.rates.end()) {
            o = reporter.rates.find(ours);
        }
        auto a = asmRates.find(theirs);
        if (o == reporter.rates.end() || a == asmRates.end()) {
            continue;
        }
        std::printf("%-14s %14.0f %10.1f %14.0f %10.1f %7.2fx\n", theirs, o->second.first, o->second.second,
                    a->second.first, a->second.second, o->second.first / a->second.first);
    }
    return 0;
}

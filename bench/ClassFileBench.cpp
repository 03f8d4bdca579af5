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

#include "ClassBenchSupport.h"
#include "tessaformc/io/ByteCodeInput_tf.h"
#include "tessaformc/io/ByteCodeOutput_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"

using namespace tessaform;

namespace {

using class_bench::Corpus;

const Corpus& corpus() {
    static const Corpus* c = [] {
        auto* k = new Corpus;  // never destroyed: no destructor runs at exit
        class_bench::loadCorpus(*k);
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

// Runs the ASM harness; answers kind -> (classes/s, MB/s).
std::map<std::string, std::pair<double, double>> runAsm(const std::string& corpusDir, double seconds) {
    std::map<std::string, std::pair<double, double>> result;
    class_bench::runAsmHarness("AsmClassFileBench.java", {"asm.jar"}, corpusDir, seconds, [&](const char* line) {
        char kind[64];
        double classes = 0, mb = 0;
        if (std::sscanf(line, "asm %63s %lf %lf", kind, &classes, &mb) == 3) {
            result[kind] = {classes, mb};
        }
    });
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    class_bench::Options options = class_bench::initialize(argc, argv);
    const Corpus& c = corpus();
    std::printf("corpus: %zu classes, %.1f MB from %s\n", c.classes.size(), double(c.bytes) / 1e6, c.dir.c_str());
    class_bench::RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (!options.withAsm || c.classes.empty()) {
        return 0;
    }
    auto asmRates = runAsm(c.dir, options.asmSeconds);
    const std::pair<const char*, const char*> pairs[] = {{"BM_CheapPass", "cheap"}, {"BM_RoundTrip", "roundtrip"}};
    std::printf("\n%-14s %14s %10s %14s %10s %8s\n", "pass", "classes/s", "MB/s", "ASM classes/s", "ASM MB/s",
                "ratio");
    for (const auto& [ours, theirs] : pairs) {
        double classes = reporter.counter(ours, "classes/s");
        double bytes = reporter.counter(ours, "bytes_per_second");
        auto a = asmRates.find(theirs);
        if (classes < 0 || a == asmRates.end()) {
            continue;
        }
        std::printf("%-14s %14.0f %10.1f %14.0f %10.1f %7.2fx\n", theirs, classes, bytes > 0 ? bytes / 1e6 : 0,
                    a->second.first, a->second.second, classes / a->second.first);
    }
    return 0;
}

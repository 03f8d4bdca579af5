// The class-file library over the JDK's own classes held in memory: the load
// hook's cheap pass (header and quick read) and the full read and write-back.
// Our side alone; compare_asm.py runs these passes beside ASM's.
//
//   bench_ClassFileBench [google benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "ClassBenchSupport.h"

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

template <std::int64_t (*pass)(const std::vector<std::uint8_t>&)>
void runPass(benchmark::State& state) {
    const Corpus& c = corpus();
    if (c.classes.empty()) {
        state.SkipWithError("no JDK corpus");
        return;
    }
    std::int64_t sink = 0;
    std::int64_t refused = 0;
    for (auto _ : state) {
        for (const std::vector<std::uint8_t>& bytes : c.classes) {
            std::int64_t r = pass(bytes);
            sink += r;
            refused += r < 0 ? 1 : 0;
        }
    }
    benchmark::DoNotOptimize(sink);
    state.SetBytesProcessed(state.iterations() * c.bytes);
    state.counters["classes/s"] =
        benchmark::Counter(double(c.classes.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["refused"] = double(refused) / double(state.iterations());
}

void BM_CheapPass(benchmark::State& state) { runPass<class_bench::quickPass>(state); }
void BM_RoundTrip(benchmark::State& state) { runPass<class_bench::roundTripPass>(state); }

BENCHMARK(BM_CheapPass)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const Corpus& c = corpus();
    std::printf("corpus: %zu classes, %.1f MB from %s\n", c.classes.size(), double(c.bytes) / 1e6, c.dir.c_str());
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

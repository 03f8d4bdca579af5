// Our side of the comparison with ASM that compare_asm.py drives: holds the
// JDK corpus in memory and runs one pass kind over it on request, so that the
// driver can alternate between this process and the ASM side's.
//
// Prints "corpus <classes> <bytes> <dir>" first; then reads lines
// "<kind> <seconds>" and answers each with
// "result <kind> <passes> <elapsed seconds> <classes refused> <methods kept>"
// after running whole passes over the corpus for at least that long.
// Kinds: quick, roundtrip, decode_encode, entry_exit (ClassBenchSupport.h).
//
//   bench_ClassFileCompare < commands

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ClassBenchSupport.h"

namespace {

struct PassResult {
    std::int64_t sink = 0;
    std::int64_t refused = 0;
    std::int64_t kept = 0;  // methods whose code could not be changed
};

// One pass of `kind` over the whole corpus; false for an unknown kind.
bool runPass(const class_bench::Corpus& c, const std::string& kind, PassResult& r) {
    using tessaform_test::Rewrite;
    std::int64_t (*plain)(const std::vector<std::uint8_t>&) = nullptr;
    Rewrite rewrite = Rewrite::Identity;
    if (kind == "quick") {
        plain = class_bench::quickPass;
    } else if (kind == "roundtrip") {
        plain = class_bench::roundTripPass;
    } else if (kind == "entry_exit") {
        rewrite = Rewrite::EntryExit;
    } else if (kind != "decode_encode") {
        return false;
    }
    tessaform_test::RewriteStats stats;
    std::vector<std::uint8_t> out;
    for (const std::vector<std::uint8_t>& bytes : c.classes) {
        std::int64_t v = plain != nullptr ? plain(bytes) : class_bench::rewritePass(bytes, rewrite, stats, out);
        r.sink += v;
        r.refused += v < 0 ? 1 : 0;
    }
    // Methods that the JVM needs unchanged (stats.skipped) are left alone on
    // both sides; these are the ones whose code could not be changed.
    r.kept = stats.unreadable;
    for (long failed : stats.failed) {
        r.kept += failed;
    }
    return true;
}

}  // namespace

int main() {
    auto* c = new class_bench::Corpus;  // never destroyed: no destructor runs at exit
    class_bench::loadCorpus(*c);
    std::printf("corpus %zu %lld %s\n", c->classes.size(), static_cast<long long>(c->bytes), c->dir.c_str());
    std::fflush(stdout);
    char line[256];
    std::int64_t sink = 0;
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        char kind[64];
        double seconds = 0;
        if (std::sscanf(line, "%63s %lf", kind, &seconds) != 2) {
            break;
        }
        using Clock = std::chrono::steady_clock;
        Clock::time_point start = Clock::now();
        double elapsed = 0;
        long passes = 0;
        PassResult first;
        bool known = true;
        do {
            PassResult r;
            known = runPass(*c, kind, r);
            if (passes == 0) {
                first = r;
            }
            sink += r.sink;
            ++passes;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (known && elapsed < seconds);
        if (!known) {
            std::printf("unknown %s\n", kind);
        } else {
            std::printf("result %s %ld %.6f %lld %lld\n", kind, passes, elapsed, static_cast<long long>(first.refused),
                        static_cast<long long>(first.kept));
        }
        std::fflush(stdout);
    }
    return sink == 42 ? 1 : 0;  // the sums stay observable
}

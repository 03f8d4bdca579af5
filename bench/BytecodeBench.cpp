// The byte-code layer over every method of the JDK's classes, whole classes
// read and written: decode+encode of every method's code, and insertion of
// entry and exit code with the frames kept and moved (methods/s); then a worst
// case, one method near the 64 KB limit with thousands of branches and large
// switches, at growing sizes (its time must grow linearly). Our side alone;
// compare_asm.py runs the corpus passes beside ASM's.
//
//   bench_BytecodeBench [google benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/unit/tessaformc/ClassFileTestSupport.h"
#include "ClassBenchSupport.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/bytecode/CodeInsertion_tf.h"
#include "tessaformc/bytecode/PaddedInstruction_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"

using namespace tessaform;

namespace {

struct Corpus : class_bench::Corpus {
    std::int64_t methods = 0;  // methods with code
};

Corpus& corpus() {
    static Corpus* c = [] {
        auto* k = new Corpus;
        class_bench::loadCorpus(*k);
        for (const std::vector<std::uint8_t>& bytes : k->classes) {
            ClassFile* cf = ClassFile::create();
            ByteCodeInput in{bytes.data(), 0, std::int32_t(bytes.size())};
            cf->read(in);
            if (cf->getStatus() == STATUS_OK) {
                for (MethodInfo* m : cf->methods) {
                    k->methods += m->findAttribute("CodeAttribute") != nullptr ? 1 : 0;
                }
            }
            ClassFile::release(cf);
        }
        return k;
    }();
    return *c;
}

void runRewrite(benchmark::State& state, tessaform_test::Rewrite rewrite) {
    const Corpus& c = corpus();
    if (c.classes.empty()) {
        state.SkipWithError("no JDK corpus");
        return;
    }
    tessaform_test::RewriteStats stats;
    std::vector<std::uint8_t> out;
    std::int64_t sink = 0;
    for (auto _ : state) {
        for (const std::vector<std::uint8_t>& bytes : c.classes) {
            sink += class_bench::rewritePass(bytes, rewrite, stats, out);
        }
    }
    benchmark::DoNotOptimize(sink);
    state.counters["methods/s"] =
        benchmark::Counter(double(c.methods), benchmark::Counter::kIsIterationInvariantRate);
}

// Class read, every method decoded and encoded again, class written.
void BM_DecodeEncode(benchmark::State& state) { runRewrite(state, tessaform_test::Rewrite::Identity); }

// Class read, entry and exit code inserted into every method with frames
// rewritten, class written: what instrumenting a class costs.
void BM_EntryExit(benchmark::State& state) { runRewrite(state, tessaform_test::Rewrite::EntryExit); }

// A static method (I)V of about `bytes` bytes of code: blocks of a forward
// ifeq 50 blocks on and a backward ifne 20 blocks back, every 128th block a
// tableswitch over 256 block starts, every 128th (shifted by 64) a
// lookupswitch of 128 pairs; a same_frame at every block start.
std::vector<std::uint8_t> makeWorstCaseClass(std::int32_t bytes) {
    struct Block {
        std::int32_t start;
        int kind;  // 0 plain, 1 tableswitch, 2 lookupswitch
    };
    std::vector<Block> blocks;
    std::int32_t offset = 0;
    for (int b = 0; offset < bytes; ++b) {
        int kind = b % 128 == 0 ? 1 : b % 128 == 64 ? 2 : 0;
        blocks.push_back({offset, kind});
        offset += 8;
        if (kind != 0) {
            std::int32_t at = offset + 1;  // the switch, after an iload_0
            offset = at + 1 + PaddedInstruction::paddingAt(at) + (kind == 1 ? 12 + 256 * 4 : 8 + 128 * 8);
        }
    }
    const std::int32_t end = offset;  // the return
    const int n = int(blocks.size());
    auto target = [&](int b) { return b < 0 ? 0 : b >= n ? end : blocks[std::size_t(b)].start; };
    tessaform_test::Bytes code;
    for (int b = 0; b < n; ++b) {
        std::int32_t at = blocks[std::size_t(b)].start;
        code.u1(0x1A).u1(0x99).u2(std::uint32_t(target(b + 50) - (at + 1)));
        code.u1(0x1A).u1(0x9A).u2(std::uint32_t(target(b - 20) - (at + 5)));
        if (blocks[std::size_t(b)].kind != 0) {
            std::int32_t sw = at + 9;
            code.u1(0x1A).u1(blocks[std::size_t(b)].kind == 1 ? 0xAA : 0xAB);
            for (int p = PaddedInstruction::paddingAt(sw); p > 0; --p) {
                code.u1(0);
            }
            code.u4(std::uint32_t(target(b + 1) - sw));
            if (blocks[std::size_t(b)].kind == 1) {
                code.u4(0).u4(255);
                for (int i = 0; i < 256; ++i) {
                    code.u4(std::uint32_t(target(b - 60 + i / 2) - sw));
                }
            } else {
                code.u4(128);
                for (int i = 0; i < 128; ++i) {
                    code.u4(std::uint32_t(i * 1000)).u4(std::uint32_t(target(b + i / 2) - sw));
                }
            }
        }
    }
    code.u1(0xB1);
    tessaform_test::Bytes frames;
    frames.u2(std::uint32_t(n + 1));
    std::int32_t previous = -1;
    for (int b = 0; b <= n; ++b) {
        std::int32_t delta = target(b) - previous - 1;
        if (delta < 64) {
            frames.u1(std::uint32_t(delta));
        } else {
            frames.u1(251).u2(std::uint32_t(delta));
        }
        previous = target(b);
    }
    tessaform_test::Bytes pool;
    pool.utf8("m").utf8("(I)V").utf8("Code").utf8("StackMapTable");
    tessaform_test::Bytes attr;
    attr.u2(2).u2(1).u4(std::uint32_t(code.b.size())).raw(code.b).u2(0).u2(1);
    attr.u2(8).u4(std::uint32_t(frames.b.size())).raw(frames.b);
    tessaform_test::Bytes body;
    body.u2(0).u2(1).u2(0x0009).u2(5).u2(6).u2(1).u2(7).u4(std::uint32_t(attr.b.size())).raw(attr.b).u2(0);
    return tessaform_test::makeClass(pool, 4, body);
}

// Entry code and a nop before every 16th instruction (moving references onto
// it) into the worst-case method, with frames rewritten.
void BM_WorstCaseInsertion(benchmark::State& state) {
    std::vector<std::uint8_t> bytes = makeWorstCaseClass(std::int32_t(state.range(0)));
    std::int32_t codeLength = 0;
    std::int64_t failures = 0;
    for (auto _ : state) {
        ClassFile* cf = ClassFile::create();
        ByteCodeInput in{bytes.data(), 0, std::int32_t(bytes.size())};
        cf->read(in);
        MethodInfo* method = cf->methods[0];
        auto* code = static_cast<CodeAttribute*>(method->findAttribute("CodeAttribute"));
        codeLength = code->getCodeLength();
        InstructionList* old = tessaform_test::readWithPlaceholder(code->getCode(), codeLength);
        std::vector<InsertionPoint*> points;
        points.push_back(InsertionPoint::create(0, tessaform_test::codeOf({kIconst0, kPop}), nullptr, false));
        for (std::size_t i = 16; i < old->size(); i += 16) {
            points.push_back(InsertionPoint::create(std::int32_t(i), tessaform_test::codeOf({kNop}), nullptr, true));
        }
        std::int32_t status = 0;
        InstructionList* result = insertCode(old, &points, code, method, 0, -1, &status, false, false);
        if (result != nullptr) {
            tessaform_test::storeCode(code, result);
        } else {
            ++failures;
        }
        gInstructionListPool.release(old);
        for (InsertionPoint* p : points) {
            InsertionPoint::release(p);
        }
        ClassFile::release(cf);
    }
    if (failures > 0) {
        state.SkipWithError("insertion failed");
    }
    state.counters["code_bytes"] = double(codeLength);
    state.SetComplexityN(codeLength);
}

BENCHMARK(BM_DecodeEncode)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EntryExit)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_WorstCaseInsertion)
    ->Arg(4000)->Arg(8000)->Arg(16000)->Arg(32000)->Arg(62000)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const Corpus& c = corpus();
    std::printf("corpus: %zu classes, %lld methods with code, from %s\n", c.classes.size(),
                static_cast<long long>(c.methods), c.dir.c_str());
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}

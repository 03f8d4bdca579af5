#pragma once

// What the class-file benchmarks share: the JDK corpus held in memory and the
// passes over one class that both the benchmarks and the side-by-side
// comparison with ASM (ClassFileCompare.cpp, compare_asm.py) run.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/unit/tessaformc/ClassCorpus.h"
#include "../tests/verifier/CodeRewrites.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/io/ByteCodeInput_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"

namespace class_bench {

// Every class of the JDK 17 modules but the module descriptors (they hold
// constants the library refuses; the ASM side skips them too).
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

// The passes over one class. Each answers a value that depends on its work
// (so that none of it can be left out), or -1 when the class was refused.

// The load hook's cheap pass: header and quick read (method names,
// descriptors, code locations, annotation types); nothing written.
inline std::int64_t quickPass(const std::vector<std::uint8_t>& bytes) {
    using namespace tessaform;
    ClassFile* cf = ClassFile::create();
    ByteCodeInput in{bytes.data(), 0, std::int32_t(bytes.size())};
    cf->readHeader(in);
    cf->readQuick(in);
    std::int64_t result = cf->getStatus() == STATUS_OK ? std::int64_t(cf->methods.size()) : -1;
    ClassFile::release(cf);
    return result;
}

// Full read and write of an unchanged class into an exactly sized block, as
// the class-load hook hands a class on.
inline std::int64_t roundTripPass(const std::vector<std::uint8_t>& bytes) {
    using namespace tessaform;
    ClassFile* cf = ClassFile::create();
    ByteCodeInput in{bytes.data(), 0, std::int32_t(bytes.size())};
    cf->read(in);
    std::uint8_t* written = nullptr;
    std::int32_t length = writeClassFile(&written, cf);
    ClassFile::release(cf);
    std::free(written);
    return written != nullptr ? length : -1;
}

// Full read, every method's code decoded and encoded again (or entry code and
// code before every return inserted on the code bytes with insertCodeOnBytes,
// frames kept and moved), class written.
inline std::int64_t rewritePass(const std::vector<std::uint8_t>& bytes, tessaform_test::Rewrite rewrite,
                                tessaform_test::RewriteStats& stats, std::vector<std::uint8_t>& out) {
    return tessaform_test::rewriteClass(bytes.data(), std::int32_t(bytes.size()), rewrite, out, stats)
               ? std::int64_t(out.size())
               : -1;
}

}  // namespace class_bench

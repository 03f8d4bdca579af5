#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../../verifier/CodeRewrites.h"
#include "tessaformc/ClassCorpus.h"
#include "tessaformc/bytecode/ByteCodeReader_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"

namespace tessaform {
namespace {

std::vector<std::string> jdkClassFiles() {
    std::string dir = tessaform_test::ensureJdkCorpus(MERVOLANT_JAVA_HOME, MERVOLANT_TEST_BUILD_DIR, "jdk17");
    // Module descriptors carry constants that the library does not read.
    return tessaform_test::listClassFiles(dir, false);
}

bool decodedHasArrayAllocation(const InstructionList& list) {
    for (const AbstractInstruction* insn : list) {
        if (insn->opcode == 188 || insn->opcode == 189 || insn->opcode == 197) {
            return true;
        }
    }
    return false;
}

// Decodes and re-encodes every method of the class; false when the class
// itself cannot be read (the class reader's business, not this layer's).
bool checkMethods(const std::vector<std::uint8_t>& bytes, const std::string& name, long& methods) {
    ClassFile* cf = ClassFile::create();
    ByteCodeInput in{bytes.data(), 0, std::int32_t(bytes.size())};
    cf->read(in);
    bool readable = cf->getStatus() == 0;
    for (MethodInfo* method : readable ? cf->methods : std::vector<MethodInfo*>()) {
        auto* code = static_cast<CodeAttribute*>(method->findAttribute("CodeAttribute"));
        if (code == nullptr) {
            continue;
        }
        ++methods;
        InstructionList* list = readByteCode(code->getCode(), code->getCodeLength(), nullptr, 0);
        EXPECT_NE(list, nullptr) << name;
        if (list == nullptr) {
            continue;
        }
        std::uint8_t* out = nullptr;
        std::int32_t n = writeByteCode(&out, *list);
        EXPECT_TRUE(n == code->getCodeLength() && std::memcmp(out, code->getCode(), std::size_t(n)) == 0) << name;
        std::free(out);
        EXPECT_EQ(containsArrayAllocation(code->getCode(), code->getCodeLength()), decodedHasArrayAllocation(*list))
            << name;
        releaseInstructionList(list);
    }
    ClassFile::release(cf);
    return readable;
}

// Every method of the JDK and of the jars in /usr/share/java decodes and
// encodes back to its own bytes, and the byte walk for array allocations
// agrees with the decoded instructions.
TEST(CorpusCode, EveryCorpusMethodReencodesByteIdentically) {
    std::vector<std::string> files = jdkClassFiles();
    if (files.empty()) {
        GTEST_SKIP() << "no JDK corpus";
    }
    long methods = 0;
    for (const std::string& file : files) {
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(tessaform_test::readWholeFile(file, bytes));
        EXPECT_TRUE(checkMethods(bytes, file, methods)) << file;
    }
    EXPECT_GT(methods, 100000);
    long jarMethods = 0;
    for (const std::string& jar : tessaform_test::listFiles("/usr/share/java", ".jar")) {
        tessaform_test::forEachJarClass(jar, [&](tessaform_test::ClassBytes& cls) {
            checkMethods(cls.bytes, cls.name, jarMethods);
        });
    }
    std::printf("%ld JDK methods, %ld jar methods\n", methods, jarMethods);
}

// Inserting code before every instruction, at entry and returns, and a
// catch-all handler relocates every method of the JDK: nothing but methods
// that outgrow the code limit is refused, and the rewritten class reads back.
TEST(CorpusCode, EveryJdkMethodTakesInsertions) {
    std::vector<std::string> files = jdkClassFiles();
    if (files.empty()) {
        GTEST_SKIP() << "no JDK corpus";
    }
    tessaform_test::RewriteStats stats;
    for (const std::string& file : files) {
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(tessaform_test::readWholeFile(file, bytes));
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(tessaform_test::rewriteClass(bytes.data(), std::int32_t(bytes.size()),
                                                 tessaform_test::Rewrite::All, out, stats))
            << file;
        ClassFile* cf = ClassFile::create();
        ByteCodeInput in{out.data(), 0, std::int32_t(out.size())};
        cf->read(in);
        EXPECT_EQ(cf->getStatus(), 0) << file;
        ClassFile::release(cf);
    }
    EXPECT_EQ(stats.unreadable, 0);
    EXPECT_EQ(stats.failed[kInsertionBadExceptionTable], 0);
    EXPECT_EQ(stats.failed[kInsertionBadBranchTarget], 0);
    EXPECT_EQ(stats.failed[kInsertionBadStackMap], 0);
    EXPECT_LT(stats.failed[kInsertionTooLarge], 50);
    EXPECT_EQ(stats.changed + stats.failed[kInsertionTooLarge] + stats.skipped, stats.methods);
}


// Insertion on the bytes writes every class of the JDK and of the jars in
// /usr/share/java exactly as insertion through the decoded instructions does,
// with the same outcome per method, for each kind of insertion; and nearly
// every method is taken on the bytes.
TEST(CorpusCode, InsertionOnBytesWritesWhatTheListWrites) {
#ifdef __SANITIZE_ADDRESS__
    // Under the sanitizers every eighth class (the whole corpus would take
    // far longer than the time a test has); the optimised build takes all.
    const std::size_t stride = 8;
#else
    const std::size_t stride = 1;
#endif
    std::size_t seen = 0;
    std::vector<std::string> files = jdkClassFiles();
    if (files.empty()) {
        GTEST_SKIP() << "no JDK corpus";
    }
    using tessaform_test::CodePath;
    using tessaform_test::Rewrite;
    const Rewrite kinds[] = {Rewrite::EntryExit, Rewrite::NopEverywhere, Rewrite::EntryBranch, Rewrite::All};
    long methods = 0;
    long scanned = 0;
    long differing = 0;
    auto compare = [&](const std::vector<std::uint8_t>& bytes, const std::string& name) {
        if (seen++ % stride != 0) {
            return;
        }
        for (Rewrite kind : kinds) {
            tessaform_test::RewriteStats onBytes;
            tessaform_test::RewriteStats onList;
            std::vector<std::uint8_t> fromBytes;
            std::vector<std::uint8_t> fromList;
            bool a = tessaform_test::rewriteClass(bytes.data(), std::int32_t(bytes.size()), kind, fromBytes, onBytes,
                                                  CodePath::Bytes);
            bool b = tessaform_test::rewriteClass(bytes.data(), std::int32_t(bytes.size()), kind, fromList, onList,
                                                  CodePath::List);
            bool same = a == b && fromBytes == fromList && onBytes.changed == onList.changed &&
                        onBytes.unreadable == onList.unreadable &&
                        std::equal(std::begin(onBytes.failed), std::end(onBytes.failed), std::begin(onList.failed));
            if (!same && ++differing <= 10) {
                ADD_FAILURE() << name << " kind " << int(kind);
            }
        }
        ClassFile* cf = ClassFile::create();
        ByteCodeInput in{bytes.data(), 0, std::int32_t(bytes.size())};
        cf->read(in);
        for (MethodInfo* method : cf->getStatus() == 0 ? cf->methods : std::vector<MethodInfo*>()) {
            auto* code = static_cast<CodeAttribute*>(method->findAttribute("CodeAttribute"));
            if (code != nullptr) {
                ++methods;
                scanned += scanCode(code->getCode(), code->getCodeLength(), tessaform_test::detail::reusedScan());
            }
        }
        ClassFile::release(cf);
    };
    EXPECT_TRUE(tessaform_test::forEachCorpusClass(files, compare));
    EXPECT_EQ(differing, 0);
    EXPECT_GT(methods, long(100000 / stride));
    EXPECT_GT(scanned, methods - methods / 1000);
}

}  // namespace
}  // namespace tessaform

#include <gtest/gtest.h>

#include <cstdlib>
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
    std::vector<std::string> files;
    for (std::string& f : tessaform_test::listFiles(dir, ".class")) {
        // Module descriptors carry constants that the library does not read.
        if (f.size() < 17 || f.compare(f.size() - 17, 17, "module-info.class") != 0) {
            files.push_back(std::move(f));
        }
    }
    return files;
}

bool decodedHasArrayAllocation(const InstructionList& list) {
    for (const AbstractInstruction* insn : list) {
        if (insn->opcode == 188 || insn->opcode == 189 || insn->opcode == 197) {
            return true;
        }
    }
    return false;
}

// Every method of the JDK decodes and encodes back to its own bytes, and the
// byte walk for array allocations agrees with the decoded instructions.
TEST(CorpusCode, EveryJdkMethodReencodesByteIdentically) {
    std::vector<std::string> files = jdkClassFiles();
    if (files.empty()) {
        GTEST_SKIP() << "no JDK corpus";
    }
    long methods = 0;
    for (const std::string& file : files) {
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(tessaform_test::readWholeFile(file, bytes));
        ClassFile* cf = ClassFile::create();
        ByteCodeInput in{bytes.data(), 0, std::int32_t(bytes.size())};
        cf->read(in);
        ASSERT_EQ(cf->getStatus(), 0) << file;
        for (MethodInfo* method : cf->methods) {
            auto* code = static_cast<CodeAttribute*>(method->findAttribute("CodeAttribute"));
            if (code == nullptr) {
                continue;
            }
            ++methods;
            InstructionList* list = readByteCode(code->getCode(), code->getCodeLength(), nullptr, 0);
            ASSERT_NE(list, nullptr) << file;
            std::uint8_t* out = nullptr;
            std::int32_t n = writeByteCode(&out, *list);
            ASSERT_EQ(n, code->getCodeLength()) << file;
            EXPECT_EQ(std::memcmp(out, code->getCode(), std::size_t(n)), 0) << file;
            std::free(out);
            EXPECT_EQ(containsArrayAllocation(code->getCode(), code->getCodeLength()), decodedHasArrayAllocation(*list))
                << file;
            releaseInstructionList(list);
        }
        ClassFile::release(cf);
    }
    EXPECT_GT(methods, 100000);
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

}  // namespace
}  // namespace tessaform

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../verifier/CodeRewrites.h"
#include "tessaformc/ClassFileTestSupport.h"
#include "tessaformc/structures/CPInfo_tf.h"
#include "tessaformc/structures/ClassFile_tf.h"

namespace tessaform {
namespace {

using tessaform_test::Bytes;

// A class whose static method m loads a dynamic constant: ldc #8; pop; return.
//   #5 "m" #6 "()V" #7 "Code" #8 Dynamic(bootstrap 0, #9) #9 NameAndType(#10, #11) #10 "c" #11 "I"
std::vector<std::uint8_t> craftedDynamicConstantClass() {
    Bytes pool;
    pool.utf8("m").utf8("()V").utf8("Code");
    pool.u1(17).u2(0).u2(9);
    pool.u1(12).u2(10).u2(11).utf8("c").utf8("I");
    const std::vector<std::uint8_t> code = {0x12, 0x08, 0x57, 0xB1};
    Bytes body;
    body.u2(0).u2(1);
    body.u2(0x0008).u2(5).u2(6).u2(1);
    body.u2(7).u4(12 + std::uint32_t(code.size())).u2(1).u2(0).u4(std::uint32_t(code.size())).raw(code).u2(0).u2(0);
    body.u2(0);
    return tessaform_test::makeClass(pool, 7, body);
}

bool holdsDynamicConstant(const std::vector<std::uint8_t>& bytes) {
    ClassFile* cf = tessaform_test::readClass(bytes);
    bool found = false;
    for (CPInfo* c : cf->constant_pool) {
        found = found || (c != nullptr && c->tag() == CONSTANT_Dynamic);
    }
    ClassFile::release(cf);
    return found;
}

// Classes with CONSTANT_Dynamic entries (javac 21 and later emits them, for
// example for pattern switches over records with double components) are read,
// written back byte for byte and instrumented like any other class.
TEST(DynamicConstantClass, RoundTripsAndTakesInsertions) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> classes = {
        {"crafted", craftedDynamicConstantClass()}};
    std::vector<std::uint8_t> compiled = tessaform_test::loadFixture("jdk25/RecordPatterns");
    if (!compiled.empty()) {
        classes.emplace_back("RecordPatterns compiled by JDK 25", compiled);
    }
    for (const auto& [name, bytes] : classes) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(holdsDynamicConstant(bytes));
        tessaform_test::RoundTrip full = tessaform_test::fullRoundTrip(bytes);
        EXPECT_EQ(full.status, 0);
        EXPECT_EQ(full.written, bytes);
        tessaform_test::RoundTrip staged = tessaform_test::twoStageRoundTrip(bytes);
        EXPECT_EQ(staged.status, 0);
        EXPECT_EQ(staged.written, bytes);

        tessaform_test::RewriteStats stats;
        std::vector<std::uint8_t> out;
        ASSERT_TRUE(tessaform_test::rewriteClass(bytes.data(), std::int32_t(bytes.size()),
                                                 tessaform_test::Rewrite::All, out, stats));
        EXPECT_GT(stats.methods, 0);
        EXPECT_EQ(stats.changed, stats.methods);
        EXPECT_TRUE(holdsDynamicConstant(out));
        EXPECT_NE(out, bytes);
    }
    if (compiled.empty()) {
        GTEST_SKIP() << "no JDK 25: only the crafted class was checked";
    }
}

}  // namespace
}  // namespace tessaform

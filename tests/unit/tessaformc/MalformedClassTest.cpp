#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ClassFileTestSupport.h"

using namespace tessaform;
using namespace tessaform_test;

namespace {

// Reads `bytes` both ways and writes what could be read. The input is copied
// into an exactly sized block so that the sanitizers catch any read beyond it.
int32_t readBothWays(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    copy.shrink_to_fit();
    RoundTrip full = fullRoundTrip(copy);
    RoundTrip staged = twoStageRoundTrip(copy);
    // What is read is written back unchanged. The quick read also parses the
    // annotations that the full read keeps raw, so it may refuse more.
    if (full.status == 0) {
        EXPECT_EQ(full.written, copy);
    }
    if (staged.status == 0) {
        EXPECT_EQ(staged.written, copy);
    }
    return full.status;
}

}  // namespace

TEST(MalformedClass, EveryTruncationIsRefused) {
    for (const char* name : {"Annotated", "Lambdas"}) {
        std::vector<uint8_t> bytes = loadFixture(name);
        ASSERT_FALSE(bytes.empty()) << name;
        testing::internal::CaptureStderr();
        for (size_t n = 0; n < bytes.size(); ++n) {
            std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + long(n));
            EXPECT_NE(readBothWays(prefix), 0) << name << " cut at " << n;
        }
        testing::internal::GetCapturedStderr();
        std::vector<uint8_t> longer = bytes;
        longer.push_back(0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(readBothWays(longer), STATUS_MALFORMED);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("1 bytes follow the end of the class"), std::string::npos);
    }
}

TEST(MalformedClass, CorruptedBytesNeverCrashOrOverread) {
    std::vector<uint8_t> bytes = loadFixture("Annotated");
    ASSERT_FALSE(bytes.empty());
    std::mt19937 random(12345);
    testing::internal::CaptureStderr();
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> changed = bytes;
        int flips = 1 + int(random() % 4);
        for (int k = 0; k < flips; ++k) {
            size_t at = random() % changed.size();
            switch (random() % 3) {
                case 0: changed[at] = uint8_t(random()); break;
                case 1: changed[at] = 0xFF; break;
                default: changed[at] = 0; break;
            }
        }
        refused += readBothWays(changed) != 0;
    }
    testing::internal::GetCapturedStderr();
    EXPECT_GT(refused, 0);
}

TEST(MalformedClass, LyingCountsAndIndexesAreRefused) {
    struct Case {
        const char* what;
        Bytes pool;
        uint32_t poolSlots;
        Bytes body;
        int32_t status;
    };
    std::vector<Case> cases;
    cases.push_back({"interface count past the end", Bytes(), 0, Bytes(), STATUS_MALFORMED});
    cases.push_back({"field count past the end", Bytes(), 0, Bytes().u2(0xFFFF), STATUS_MALFORMED});
    cases.push_back({"method count past the end", Bytes(), 0, Bytes().u2(0).u2(0x7FFF).u2(0), STATUS_MALFORMED});
    cases.push_back({"attribute name out of range", Bytes(), 0, Bytes().u2(0).u2(0).u2(1).u2(99).u4(0),
                     STATUS_BAD_INDEX});
    cases.push_back({"attribute name not a Utf8", Bytes(), 0, Bytes().u2(0).u2(0).u2(1).u2(2).u4(0),
                     STATUS_MALFORMED});
    cases.push_back({"raw attribute past the end", Bytes().utf8("Whatever"), 1,
                     Bytes().u2(0).u2(0).u2(1).u2(5).u4(100).u2(0), STATUS_MALFORMED});
    cases.push_back({"Long in the last pool slot", Bytes().u1(5).u4(0).u4(0), 1, emptyBody(), STATUS_MALFORMED});
    cases.push_back({"utf8 past the end", Bytes().u1(1).u2(500), 1, Bytes(), STATUS_MALFORMED});
    {
        // Code nested inside Code inside Code ...
        Bytes body;
        body.u2(0).u2(1).u2(0).u2(1).u2(1).u2(1);
        const int depth = 6;
        std::vector<uint32_t> lengths(depth);
        uint32_t inner = 12;
        for (int d = depth - 1; d >= 0; --d) {
            lengths[size_t(d)] = inner;
            inner += 6;
        }
        for (int d = 0; d < depth; ++d) {
            body.u2(5).u4(lengths[size_t(d)]).u2(0).u2(0).u4(0).u2(0).u2(d + 1 < depth ? 1 : 0);
        }
        body.u2(0);
        cases.push_back({"Code nested too deep", Bytes().utf8("Code"), 1, body, STATUS_MALFORMED});
    }
    for (Case& c : cases) {
        std::vector<uint8_t> bytes = makeClass(c.pool, c.poolSlots, c.body);
        if (c.body.b.empty()) {
            bytes.resize(bytes.size() - 2);
            bytes.push_back(0x40);
            bytes.push_back(0x00);
        }
        testing::internal::CaptureStderr();
        EXPECT_EQ(fullRoundTrip(bytes).status, c.status) << c.what;
        EXPECT_NE(twoStageRoundTrip(bytes).status, 0) << c.what;
        testing::internal::GetCapturedStderr();
    }
}

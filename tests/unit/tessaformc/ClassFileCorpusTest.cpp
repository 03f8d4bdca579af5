#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ClassCorpus.h"
#include "ClassFileTestSupport.h"
#include "tessaformc/structures/ClassFile_tf.h"
#include "tessaformc/structures/CodeAttribute_tf.h"

using namespace tessaform;
using namespace tessaform_test;

namespace {

struct Tally {
    int classes = 0;
    int identical = 0;
    std::map<int32_t, int> refusedByStatus;
    std::vector<std::string> failures;
};

// The quick read's code locations must be those of the full read's Code attributes.
bool quickMatchesFull(const std::vector<uint8_t>& bytes) {
    ClassFile* quick = ClassFile::create();
    ByteCodeInput in = inputOver(bytes);
    quick->readHeader(in);
    quick->readQuick(in);
    std::vector<std::pair<const uint8_t*, int32_t>> locations;
    for (MethodInfo* m : quick->methods) {
        locations.emplace_back(m->_codeLocation, m->_codeLength);
    }
    bool quickOk = quick->getStatus() == 0;
    ClassFile::release(quick);
    if (!quickOk) {
        return false;
    }
    ClassFile* full = ClassFile::create();
    ByteCodeInput in2 = inputOver(bytes);
    full->read(in2);
    bool same = full->getStatus() == 0 && full->methods.size() == locations.size();
    for (size_t i = 0; same && i < locations.size(); ++i) {
        auto* code = static_cast<CodeAttribute*>(full->methods[i]->findAttribute("CodeAttribute"));
        same = code == nullptr ? locations[i].second == 0
                               : code->getCode() == locations[i].first && code->code_length == locations[i].second;
    }
    ClassFile::release(full);
    return same;
}

// The pool written entry by entry, as after an addition, instead of as the
// block that was read.
RoundTrip entryByEntryRoundTrip(const std::vector<uint8_t>& bytes) {
    ClassFile* cf = readClass(bytes);
    cf->_poolBytes = nullptr;
    return writeAndRelease(cf);
}

void check(const std::string& name, const std::vector<uint8_t>& bytes, Tally& tally) {
    ++tally.classes;
    RoundTrip full = fullRoundTrip(bytes);
    if (full.status != 0) {
        ++tally.refusedByStatus[full.status];
        // Only constants of kinds the library does not know (those of module
        // descriptors) are a reason to refuse a real class.
        if (full.status != STATUS_UNKNOWN_CONSTANT && tally.failures.size() < 20) {
            tally.failures.push_back(name + ": refused with status " + std::to_string(full.status));
        }
        return;
    }
    RoundTrip staged = twoStageRoundTrip(bytes);
    RoundTrip entries = entryByEntryRoundTrip(bytes);
    bool ok = full.written == bytes && staged.status == 0 && staged.written == bytes && entries.status == 0 &&
              entries.written == bytes && quickMatchesFull(bytes);
    if (ok) {
        ++tally.identical;
    } else if (tally.failures.size() < 20) {
        tally.failures.push_back(name + ": not written back identically");
    }
}

void report(const char* corpus, const Tally& tally) {
    std::string refused;
    for (const auto& [status, count] : tally.refusedByStatus) {
        refused += " status " + std::to_string(status) + ": " + std::to_string(count);
    }
    std::printf("%s: %d classes, %d identical, refused:%s\n", corpus, tally.classes, tally.identical,
                refused.empty() ? " none" : refused.c_str());
    for (const std::string& f : tally.failures) {
        ADD_FAILURE() << f;
    }
    EXPECT_GT(tally.identical, 0);
}

void checkJdk(const char* javaHome, const char* corpusName) {
    std::string dir = ensureJdkCorpus(javaHome, MERVOLANT_TEST_BUILD_DIR, corpusName);
    if (dir.empty()) {
        GTEST_SKIP() << "no JDK at " << javaHome;
    }
    Tally tally;
    std::vector<uint8_t> bytes;
    // The refusals of module descriptors print one error line each.
    testing::internal::CaptureStderr();
    for (const std::string& file : listFiles(dir, ".class")) {
        ASSERT_TRUE(readWholeFile(file, bytes)) << file;
        check(file, bytes, tally);
    }
    std::string errors = testing::internal::GetCapturedStderr();
    report(corpusName, tally);
    EXPECT_GT(tally.classes, 20000);
    for (const auto& [status, count] : tally.refusedByStatus) {
        EXPECT_EQ(status, STATUS_UNKNOWN_CONSTANT);
    }
    EXPECT_EQ(errors.find("malformed"), std::string::npos);
}

}  // namespace

TEST(ClassFileCorpus, Jdk17ModulesRoundTrip) { checkJdk(MERVOLANT_JAVA_HOME, "jdk17"); }

TEST(ClassFileCorpus, Jdk25ModulesRoundTrip) { checkJdk("/usr/lib/jvm/temurin-25-jdk-amd64", "jdk25"); }

TEST(ClassFileCorpus, SystemJarsRoundTrip) {
    std::vector<std::string> jars = listFiles("/usr/share/java", ".jar");
    if (jars.empty()) {
        GTEST_SKIP() << "no jars in /usr/share/java";
    }
    Tally tally;
    testing::internal::CaptureStderr();
    for (const std::string& jar : jars) {
        forEachJarClass(jar, [&](ClassBytes& cls) { check(cls.name, cls.bytes, tally); });
    }
    std::string errors = testing::internal::GetCapturedStderr();
    report("/usr/share/java", tally);
    for (const auto& [status, count] : tally.refusedByStatus) {
        EXPECT_EQ(status, STATUS_UNKNOWN_CONSTANT);
    }
}

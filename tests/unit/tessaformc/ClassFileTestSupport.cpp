#include "ClassFileTestSupport.h"

#include "ClassCorpus.h"

namespace tessaform_test {

std::string fixtureDir() { return std::string(MERVOLANT_TEST_BUILD_DIR) + "/tessaform-fixtures"; }

std::vector<uint8_t> loadFixture(const std::string& className) {
    std::vector<uint8_t> bytes;
    readWholeFile(fixtureDir() + "/" + className + ".class", bytes);
    return bytes;
}

}  // namespace tessaform_test

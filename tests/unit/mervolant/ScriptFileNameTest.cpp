// Agent.setCurrentScriptFileName: the byte[] holds UTF-16 code units in host
// order; the name is copied up to its first 0 unit or the end of the array.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mervolant/AgentNatives.h"
#include "mervolant/Natives.h"
#include "support/EmbeddedJvm.h"

namespace {

class ScriptFileNameTest : public mervolant::test::JvmTest {
 protected:
  std::unique_ptr<std::u16string> setName(const std::vector<jbyte>* bytes) {
    jbyteArray array = nullptr;
    if (bytes != nullptr) {
      array = env()->NewByteArray(static_cast<jsize>(bytes->size()));
      env()->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes->size()), bytes->data());
    }
    Java_com_mervolant_agent_Agent_setCurrentScriptFileName(env(), nullptr, array);
    return std::unique_ptr<std::u16string>(mervolant::takeCurrentScriptFileName());
  }
};

TEST_F(ScriptFileNameTest, CopiesUnitsUpToTheFirstZeroUnit) {
  struct Case {
    const char* what;
    std::vector<jbyte> bytes;
    std::u16string expected;
  };
  const std::vector<Case> cases = {
      {"no 0 unit: the whole array", {'a', 0, 'b', 0, 0x3b, 0x04}, u"ab\u043b"},
      {"stops at the first 0 unit", {'a', 0, 0, 0, 'b', 0}, u"a"},
      {"a 0 byte inside a unit is no terminator", {0, 'a', 'b', 0}, u"\u6100b"},
      {"an odd last byte is ignored", {'a', 0, 'b'}, u"a"},
      {"empty array", {}, u""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<std::u16string> name = setName(&c.bytes);
    ASSERT_NE(name, nullptr) << c.what;
    EXPECT_EQ(*name, c.expected) << c.what;
  }
}

TEST_F(ScriptFileNameTest, ANewNameReplacesTheOldOneAndNullGivesAnEmptyName) {
  std::vector<jbyte> first = {'x', 0};
  std::vector<jbyte> second = {'y', 0, 'z', 0};
  setName(&first);
  EXPECT_EQ(mervolant::takeCurrentScriptFileName(), nullptr) << "taking the name leaves none behind";

  jbyteArray firstArray = env()->NewByteArray(2);
  env()->SetByteArrayRegion(firstArray, 0, 2, first.data());
  Java_com_mervolant_agent_Agent_setCurrentScriptFileName(env(), nullptr, firstArray);
  std::unique_ptr<std::u16string> replaced = setName(&second);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(*replaced, u"yz");

  std::unique_ptr<std::u16string> none = setName(nullptr);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(*none, u"");
}

} // namespace

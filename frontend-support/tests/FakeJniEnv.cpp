#include "FakeJniEnv.h"

namespace {

FakeJniEnv* gCurrent = nullptr;

// Units after a string's characters: JNI strings carry no terminator, so a
// native that reads past the length sees these instead of a zero.
constexpr jchar kPastEnd = u'#';
constexpr int kPastEndUnits = 4;

} // namespace

struct FakeJniEnv::FakeString {
  std::vector<jchar> units; // the characters, then kPastEndUnits of kPastEnd
  int pins = 0;
};

FakeJniEnv::FakeJniEnv() {
  functions_.GetStringChars = &getStringChars;
  functions_.GetStringLength = &getStringLength;
  functions_.ReleaseStringChars = &releaseStringChars;
  functions_.NewString = &newString;
  env_.functions = &functions_;
  gCurrent = this;
}

FakeJniEnv::~FakeJniEnv() { gCurrent = nullptr; }

jstring FakeJniEnv::string(const std::u16string& text) {
  auto fake = std::make_unique<FakeString>();
  fake->units.assign(text.begin(), text.end());
  fake->units.insert(fake->units.end(), kPastEndUnits, kPastEnd);
  jstring handle = reinterpret_cast<jstring>(fake.get());
  strings_.push_back(std::move(fake));
  return handle;
}

FakeJniEnv::FakeString* FakeJniEnv::find(jstring string) const {
  for (const auto& s : strings_) {
    if (reinterpret_cast<jstring>(s.get()) == string) return s.get();
  }
  return nullptr;
}

std::u16string FakeJniEnv::text(jstring string) const {
  FakeString* s = find(string);
  if (!s) return u"<not a string of the fake>";
  return std::u16string(s->units.begin(), s->units.end() - kPastEndUnits);
}

const jchar* JNICALL FakeJniEnv::getStringChars(JNIEnv*, jstring string, jboolean* isCopy) {
  FakeString* s = gCurrent->find(string);
  if (!s) return nullptr;
  if (isCopy) *isCopy = JNI_FALSE;
  ++s->pins;
  ++gCurrent->pinned_;
  return s->units.data();
}

jsize JNICALL FakeJniEnv::getStringLength(JNIEnv*, jstring string) {
  FakeString* s = gCurrent->find(string);
  return s ? static_cast<jsize>(s->units.size() - kPastEndUnits) : 0;
}

void JNICALL FakeJniEnv::releaseStringChars(JNIEnv*, jstring string, const jchar* chars) {
  FakeString* s = gCurrent->find(string);
  if (!s || s->pins == 0 || chars != s->units.data()) {
    ++gCurrent->badReleases_;
    return;
  }
  --s->pins;
  --gCurrent->pinned_;
}

jstring JNICALL FakeJniEnv::newString(JNIEnv*, const jchar* chars, jsize length) {
  ++gCurrent->created_;
  return gCurrent->string(std::u16string(chars, chars + length));
}

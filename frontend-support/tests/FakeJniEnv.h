#pragma once

#include <jni.h>

#include <memory>
#include <string>
#include <vector>

// A JNIEnv with only the string functions wendrix uses: GetStringChars,
// GetStringLength, ReleaseStringChars and NewString. Every other function is
// null, so a native that calls one crashes the test. One instance at a time.
class FakeJniEnv {
public:
  FakeJniEnv();
  ~FakeJniEnv();
  FakeJniEnv(const FakeJniEnv&) = delete;
  FakeJniEnv& operator=(const FakeJniEnv&) = delete;

  JNIEnv* env() { return &env_; }

  // A Java string owned by the fake (a null-free stand-in for a local ref).
  jstring string(const std::u16string& text);
  std::u16string text(jstring string) const;

  // Characters handed out by GetStringChars and not yet released.
  int pinned() const { return pinned_; }
  // ReleaseStringChars calls with characters that were not handed out for that string.
  int badReleases() const { return badReleases_; }
  // Strings the natives made with NewString.
  int created() const { return created_; }

private:
  struct FakeString;
  FakeString* find(jstring string) const;

  static const jchar* JNICALL getStringChars(JNIEnv* env, jstring string, jboolean* isCopy);
  static jsize JNICALL getStringLength(JNIEnv* env, jstring string);
  static void JNICALL releaseStringChars(JNIEnv* env, jstring string, const jchar* chars);
  static jstring JNICALL newString(JNIEnv* env, const jchar* chars, jsize length);

  JNINativeInterface_ functions_{};
  JNIEnv env_{};
  std::vector<std::unique_ptr<FakeString>> strings_;
  int pinned_ = 0;
  int badReleases_ = 0;
  int created_ = 0;
};

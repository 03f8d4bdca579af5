#include "mervolant/NativeSupport.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

namespace {
std::atomic<bool> gNotInitializedNoticed{false};
std::atomic<bool> gDifferentInstanceExiting{false};
} // namespace

bool checkInitialized() {
  if (agentInitialized()) {
    return true;
  }
  if (!gNotInitializedNoticed.exchange(true)) {
    MessageUtil::printMessage("The native library has not been initialized.");
    MessageUtil::printMessage("Profiling commands will be ignored.");
    MessageUtil::printMessage("Did you forget the -agentpath parameter?");
  }
  return false;
}

void exitDifferentInstance() {
  // Many application threads can reach their first instrumented call at
  // once: the first prints the lines and ends the process, the others wait
  // for that end instead of printing the lines again.
  if (gDifferentInstanceExiting.exchange(true)) {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  MessageUtil::printMessage("A different instance of the native library has been");
  MessageUtil::printMessage("loaded. Please check the appropriate environment");
  MessageUtil::printMessage("variable. (PATH, LD_LIBRARY_PATH, DYLD_LIBRARY_PATH)");
  MessageUtil::printMessage("Exiting.");
  platform::exitProcessNow(0);
}

std::string javaStringUtf(JNIEnv* env, jstring text) {
  if (text == nullptr) {
    return std::string();
  }
  const char* chars = env->GetStringUTFChars(text, nullptr);
  if (chars == nullptr) {
    return std::string();
  }
  std::string copy(chars);
  env->ReleaseStringUTFChars(text, chars);
  return copy;
}

std::u16string utf16UnitsOfByteArray(JNIEnv* env, jbyteArray units) {
  if (units == nullptr) {
    return std::u16string();
  }
  jsize length = env->GetArrayLength(units);
  std::vector<jbyte> bytes(static_cast<std::size_t>(length));
  if (length > 0) {
    env->GetByteArrayRegion(units, 0, length, bytes.data());
  }
  std::u16string text;
  for (jsize i = 0; i + 1 < length; i += 2) {
    char16_t unit;
    std::memcpy(&unit, &bytes[static_cast<std::size_t>(i)], sizeof unit);
    if (unit == 0) {
      break;
    }
    text.push_back(unit);
  }
  return text;
}


} // namespace mervolant

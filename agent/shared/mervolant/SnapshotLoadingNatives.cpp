// Group 1 of NativeMethods.register0: snapshot loading and the debug level
// of the front end's copy of the library.

#include <string>

#include "comm/SnapshotProfilingSession.h"
#include "core/AgentOptions.h"
#include "mervolant/NativeSupport.h"
#include "mervolant/RegisteredNatives.h"
#include "runtime/MessageUtil.h"
#include "runtime/TempFiles.h"
#include "runtime/WideString.h"

namespace mervolant {

namespace {

// The UTF-8 path of a byte[] of UTF-16 code units (empty for null).
std::string pathOfUnits(JNIEnv* env, jbyteArray units) {
  if (units == nullptr) return std::string();
  std::u16string text = utf16UnitsOfByteArray(env, units);
  return utf16ToUtf8(text.data(), text.size());
}

} // namespace

jboolean JNICALL loadSnapshotNative(JNIEnv* env, jobject, jobject runnable, jbyteArray path, jint partsMask,
                                    jobject context, jobject transformer, jbyteArray, jstring, jboolean sampleAgent,
                                    jbyteArray tempDir) {
  gAgentOptions.sampleAgent = sampleAgent != JNI_FALSE;
  std::string dir = pathOfUnits(env, tempDir);
  getTempDir(dir.empty() ? nullptr : dir.c_str());
  std::string file = pathOfUnits(env, path);
  auto* session = new SnapshotProfilingSession();
  bool served = session->open(runnable, file.c_str(), partsMask, env, context, transformer);
  delete session;
  return served ? JNI_TRUE : JNI_FALSE;
}

void JNICALL setDebugLevelNative(JNIEnv* env, jobject, jint level, jstring filter, jstring file) {
  MessageUtil::setDebugLevel(level);
  if (filter != nullptr) {
    MessageUtil::setDebugFilter(javaStringUtf(env, filter).c_str());
  }
  if (file != nullptr) {
    MessageUtil::setDebugFile(javaStringUtf(env, file).c_str());
  }
}

} // namespace mervolant

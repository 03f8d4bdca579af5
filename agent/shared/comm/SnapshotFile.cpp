#include "comm/SnapshotFile.h"

#include <cstdio>
#include <string>
#include <vector>

#include "comm/CommState.h"
#include "comm/SnapshotWriter.h"
#include "core/AgentOptions.h"
#include "core/LiveProfilingSession.h"
#include "core/SessionLock.h"
#include "core/SessionSettings.h"
#include "core/StartupState.h"
#include "heap/Heapdump.h"
#include "platform/Files.h"
#include "runtime/CharVectorDataWriter.h"
#include "runtime/Clock.h"
#include "runtime/FileDataWriter.h"
#include "runtime/GzFileDataWriter.h"
#include "runtime/MessageUtil.h"

namespace mervolant {

namespace {

// The sampler part exists from the first configured session on; until it is
// built the configured settings say the same. Command 1 replaces and frees
// the settings under THREAD_LOCK | CLASS_LOCK, under which they are read.
bool sessionConfigured(LiveProfilingSession* session, JNIEnv* env) {
  if (session->_samplerSession.load() != nullptr) return true;
  SessionLock hold(session, THREAD_LOCK | CLASS_LOCK, env);
  return session->_settings != nullptr && session->_settings->configured;
}

std::string directoryOf(const std::string& path) {
  std::string::size_type slash = path.rfind(platform::kPathSeparator);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return std::string(1, platform::kPathSeparator);
  return path.substr(0, slash);
}

bool writeSnapshotStream(LiveProfilingSession* session, const std::string& file, JNIEnv* env, jobject context) {
  GzFileDataWriter stream(env, context, file.c_str(), false);
  if (stream.isFailed()) return false;
  bool saved = session->writeSnapshot(&stream, false, true);
  stream.flush();
  return saved && !stream.isFailed();
}

bool writeConfigStream(LiveProfilingSession* session, const std::string& file, JNIEnv* env, jobject context) {
  MessageUtil::debug(DEBUG_SNAPSHOT, 1, "appending config file\n");
  // Copied under the locks of command 1's replacement, written without them.
  CharVectorDataWriter config(nullptr, nullptr);
  {
    SessionLock hold(session, THREAD_LOCK | CLASS_LOCK, env);
    if (session->_settings != nullptr) {
      session->_settings->writeConfig(&config);
    } else {
      config.writeInt(0);
      config.writeInt(0);
    }
  }
  config.flush();
  GzFileDataWriter stream(env, context, file.c_str(), true);
  stream.writeByte(1);
  const std::vector<char>& bytes = config.getBytes();
  if (!bytes.empty()) stream.writeBytes(bytes.data(), static_cast<int>(bytes.size()));
  std::int64_t since = currentTimeMicros() - gVmStartTime.load();
  stream.writeInt(static_cast<std::int32_t>(since > 0 ? since / 1000000 : 0));
  stream.flush();
  return !stream.isFailed();
}

bool writeTrailer(const std::string& file, long long snapshotEnd, long long heapDumpStart) {
  MessageUtil::debug(DEBUG_SNAPSHOT, 1, "writing trailer\n");
  std::FILE* f = std::fopen(file.c_str(), "ab");
  if (f == nullptr) return false;
  bool ok;
  {
    FileDataWriter w(nullptr, nullptr, f);
    w.writeByte(1);
    w.writeLong(snapshotEnd);
    w.writeBoolean(gAgentOptions.compressHeapDump);
    w.writeLong(heapDumpStart);
    w.flush();
    ok = !w.isFailed();
  }
  return std::fclose(f) == 0 && ok;
}

// The heap dump that the front end has not received, gzipped with
// compress-heap-dump, else plain; `start` is the file's length before it (0
// when there is none).
bool appendHeapDump(LiveProfilingSession* session, const std::string& file, JNIEnv* env, jobject context,
                    long long* start) {
  Heapdump* heapdump = session->_heapdump;
  if (heapdump == nullptr || !heapdump->hasUnsentDump()) return true;
  const long long at = platform::fileLength(file.c_str());
  if (at < 0) return false;
  MessageUtil::debug(DEBUG_SNAPSHOT, 1, "appending heap dump %d %lld\n", gAgentOptions.compressHeapDump ? 1 : 0, at);
  bool ok;
  if (gAgentOptions.compressHeapDump) {
    GzFileDataWriter stream(env, context, file.c_str(), true);
    heapdump->appendToSnapshot(&stream);
    stream.flush();
    ok = !stream.isFailed();
  } else {
    std::FILE* f = std::fopen(file.c_str(), "ab");
    if (f == nullptr) return false;
    {
      FileDataWriter w(env, context, f);
      heapdump->appendToSnapshot(&w);
      w.flush();
      ok = !w.isFailed();
    }
    ok = std::fclose(f) == 0 && ok;
  }
  *start = at;
  return ok;
}

} // namespace

bool saveSnapshotToFile(LiveProfilingSession* session, const char* path, JNIEnv* env, jobject context) {
  if (!sessionConfigured(session, env)) {
    MessageUtil::printMessage("Could not save snapshot. Session is not yet configured.");
    return false;
  }
  if (gSessionCleanedUp.load()) {
    MessageUtil::printMessage("Could not save snapshot. VM already terminated.");
    return false;
  }
  SnapshotMonitorHold hold;
  if (gSessionCleanedUp.load()) {
    MessageUtil::printMessage("Could not save snapshot. VM already terminated.");
    return false;
  }
  MessageUtil::printMessage("Saving snapshot %s ...", path);
  std::string target(path);
  std::string partial = platform::createUniqueFile(directoryOf(target), "mvs");
  if (partial.empty()) {
    MessageUtil::printMessage("ERROR: Could not create a file beside %s.", path);
    return false;
  }
  bool ok = writeSnapshotStream(session, partial, env, context);
  long long snapshotEnd = platform::fileLength(partial.c_str());
  ok = ok && snapshotEnd > 0;
  ok = writeConfigStream(session, partial, env, context) && ok;
  long long heapDumpStart = 0;
  ok = appendHeapDump(session, partial, env, context, &heapDumpStart) && ok;
  ok = writeTrailer(partial, snapshotEnd < 0 ? 0 : snapshotEnd, heapDumpStart) && ok;
  if (ok && !platform::renameFile(partial.c_str(), target.c_str())) {
    MessageUtil::printMessage("ERROR: Could not rename %s to %s.", partial.c_str(), path);
    ok = false;
  }
  if (!ok) {
    platform::removeFile(partial.c_str());
    MessageUtil::printMessage("ERROR: Could not save snapshot %s.", path);
    return false;
  }
  MessageUtil::printMessage("Done.");
  MessageUtil::debug(DEBUG_SNAPSHOT, 1, "done\n");
  return true;
}

} // namespace mervolant

#pragma once

// The heap-dump part of the profiled VM: takes heap dumps by walking the
// heap (heap/HeapWalk) into the agent's own dump file.

#include <jni.h>

#include "heap/Heapdump.h"

namespace mervolant {

class LiveHeapdump : public Heapdump {
 public:
  explicit LiveHeapdump(ProfilingSession* owner) : Heapdump(owner) {}

  // One dump at a time: a second caller waits for the first to finish. The
  // previous dump file is replaced (deleted unless keep-temp-snapshots); a
  // dump that fails leaves no file and no dump behind.
  bool dumpHeap(const HeapDumpOptions& options, JNIEnv* env) override;

 private:
  // The failure of a dump whose file exists: the file goes, no dump stays.
  bool failDump(std::FILE* file, const std::string& path);
};

} // namespace mervolant

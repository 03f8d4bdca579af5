/*
 * Fills the content of single snapshot sections, each from the session part that owns the data.
 * Where that part is absent, the fallback writes an empty form with the same field layout, so a
 * reader needs no separate case. The CPU data takes two steps: collectCpuSectionMonitors runs
 * before the section locks are taken, writeCpuSection under them.
 */
#include "comm/SnapshotSections.h"

#include <cstdint>

#include "comm/LiveRequests.h"
#include "core/JavaBridge.h"
#include "core/ProfilingSession.h"
#include "core/SamplerSession.h"
#include "cpu/CallStackTree.h"
#include "cpu/CpuProfilingSession.h"
#include "cpu/CpuSnapshotSection.h"
#include "cpu/MonitorRegistry.h"
#include "heap/HeapProfilingSession.h"
#include "heap/Heapdump.h"
#include "runtime/DataWriter.h"

namespace mervolant {

void writeEmptyTreeStream(DataWriter* writer) {
  CallStackTree root;
  root.write(*writer, kMaskEmptyTree, false);
}

void writeAllocationSection(ProfilingSession* session, DataWriter* writer) {
  if (session->_heapSession != nullptr) {
    session->_heapSession->writeSnapshotSection(writer);
  } else {
    HeapProfilingSession::writeEmptySnapshotSection(*writer);
  }
}

void writeHeapDumpTreeSection(ProfilingSession* session, DataWriter* writer) {
  if (session->_heapdump != nullptr) {
    session->_heapdump->writeSnapshotSection(writer);
    return;
  }
  writer->writeByte(1);
  writeEmptyTreeStream(writer);
}

void writeProbeMetaData(JNIEnv* env, DataWriter* writer, bool forSnapshot) {
  if (env == nullptr) {
    writer->writeInt(0);
    return;
  }
  bindProbeHandlerDataMethods(env);
  auto bytes = static_cast<jbyteArray>(env->CallStaticObjectMethod(annotationHandlerClass, getMetaDataMethod,
                                                                    writer->getContext(),
                                                                    static_cast<jboolean>(forSnapshot)));
  // A pending exception makes the returned reference meaningless and most further JNI calls
  // illegal, so it is cleared and handled like a null result.
  if (env->ExceptionCheck()) {
    clearJavaException(env);
    bytes = nullptr;
  }
  if (bytes == nullptr) {
    writer->writeInt(0);
    return;
  }
  jsize n = env->GetArrayLength(bytes);
  // An empty array skips the JNI call and ends in the same int 0 as a missing one.
  jbyte* elements = n > 0 ? env->GetByteArrayElements(bytes, nullptr) : nullptr;
  if (elements == nullptr) {
    writer->writeInt(0);
  } else {
    writer->writeInt(n);
    writer->writeBytes(elements, n);
    // JNI_ABORT frees the elements without copying them back, as they were only read.
    env->ReleaseByteArrayElements(bytes, elements, JNI_ABORT);
  }
  env->DeleteLocalRef(bytes);
}

void collectCpuSectionMonitors(ProfilingSession* session, JNIEnv* env) {
  // Tests the sources in the order writeCpuSection does: with recorded data the live part is never
  // written, so collecting from it would be wasted.
  if (session->cpuSnapshotData() == nullptr && session->_cpuSession != nullptr) {
    session->_cpuSession->collectSnapshotMonitors(env);
  }
}

void writeCpuSection(ProfilingSession* session, DataWriter* writer) {
  CpuSnapshotData* recorded = session->cpuSnapshotData();
  if (recorded != nullptr) {
    writeCpuSnapshotSection(*recorded, *writer);
    return;
  }
  if (session->_cpuSession != nullptr) {
    session->_cpuSession->writeSnapshotSection(writer, writer->getEnv());
    return;
  }
  CpuSnapshotData none;
  none.cpuMode = session->getCpuMode();
  none.sessionStartTime = session->_startTime.load();
  none.liveMonitors = session->_cpuSession != nullptr ? &session->_cpuSession->_monitors : nullptr;
  writeCpuSnapshotSection(none, *writer);
}

void writeSamplerSection(ProfilingSession* session, DataWriter* writer) {
  SamplerSession* sampler = session->_samplerSession.load(std::memory_order_acquire);
  if (sampler != nullptr) {
    sampler->write(writer, true);
    return;
  }
  // The empty form is 9 ints and one long, 44 bytes; its order must match what a reader of sampler
  // telemetry expects.
  for (int list = 0; list < 3; ++list) writer->writeInt(0);
  writer->writeLong(-1);
  writer->writeInt(0);  // rows
  for (int list = 0; list < 3; ++list) writer->writeInt(0);
  writer->writeInt(0);  // bookmarks
  writer->writeInt(0);  // updates
}

} // namespace mervolant

#include "comm/SnapshotSections.h"

#include <cstdint>

#include "comm/LiveRequests.h"
#include "core/JavaBridge.h"
#include "core/ProfilingSession.h"
#include "runtime/DataWriter.h"

namespace mervolant {

namespace {

// The roots that the empty trees are written with: their addresses are the
// ids a reader maps.
const std::uint64_t kEmptyHeapDumpRoot = 0;
const std::uint64_t kEmptyMonitorRoot = 0;

std::int64_t rawIdOf(const void* p) { return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(p)); }

} // namespace

void writeEmptyTreeStream(DataWriter* writer, const void* root) {
  writer->writeByte(1);
  writer->writeByte(0);
  writer->writeRawLong(rawIdOf(root));
  writer->writeRawLong(0);
  writer->writeShort(0);
}

void writeAllocationSection(ProfilingSession*, DataWriter*) {}

void writeHeapDumpTreeSection(ProfilingSession*, DataWriter* writer) { writeEmptyTreeStream(writer, &kEmptyHeapDumpRoot); }

void writeProbeMetaData(JNIEnv* env, DataWriter* writer, bool forSnapshot) {
  if (env == nullptr) {
    writer->writeInt(0);
    return;
  }
  bindProbeHandlerDataMethods(env);
  auto bytes = static_cast<jbyteArray>(env->CallStaticObjectMethod(annotationHandlerClass, getMetaDataMethod,
                                                                    writer->getContext(),
                                                                    static_cast<jboolean>(forSnapshot)));
  if (env->ExceptionCheck()) {
    clearJavaException(env);
    bytes = nullptr;
  }
  if (bytes == nullptr) {
    writer->writeInt(0);
    return;
  }
  jsize n = env->GetArrayLength(bytes);
  jbyte* elements = n > 0 ? env->GetByteArrayElements(bytes, nullptr) : nullptr;
  if (elements == nullptr) {
    writer->writeInt(0);
  } else {
    writer->writeInt(n);
    writer->writeBytes(elements, n);
    env->ReleaseByteArrayElements(bytes, elements, JNI_ABORT);
  }
  env->DeleteLocalRef(bytes);
}

void writeCpuSection(ProfilingSession* session, DataWriter* writer) {
  writer->writeByte(1);  // no CPU data
  writer->writeByte(0);  // allocation recording did not run with CPU recording
  writer->writeInt(session->getCpuMode());
  writer->writeByte(0);  // threads
  writer->writeInt(0);   // kept monitor events
  writer->writeInt(0);   // current monitor events
  writer->writeInt(0);   // pending monitor events
  writer->writeByte(0);  // monitor records
  writer->writeInt(0);   // call traces
  writer->writeInt(0);   // blocked threshold
  writer->writeInt(0);   // waiting threshold
  writeEmptyTreeStream(writer, &kEmptyMonitorRoot);
}

void writeSamplerSection(ProfilingSession*, DataWriter* writer) {
  for (int list = 0; list < 3; ++list) writer->writeInt(0);
  writer->writeLong(-1);
  writer->writeInt(0);  // rows
  for (int list = 0; list < 3; ++list) writer->writeInt(0);
  writer->writeInt(0);  // bookmarks
  writer->writeInt(0);  // updates
}

} // namespace mervolant

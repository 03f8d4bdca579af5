/*
 * Decodes a view request from the stream in one pass, where the order of the reads is the wire
 * format. The pool is stored in the request because the destructor hands the open-nodes tree back
 * to it.
 */
#include "cpu/CpuViewRequest.h"

#include "cpu/CallStackTree.h"
#include "cpu/CallStackTreePool.h"
#include "runtime/DataReader.h"

namespace mervolant {

namespace {

constexpr std::int32_t kOpenNodesFields = CST_METHOD | CST_LINE;
constexpr int kRequestTreeVersion = 57;

} // namespace

CpuViewRequest::~CpuViewRequest() {
  if (openNodesTree != nullptr) {
    openNodesTree->recycle(pool);
  }
}

void readCpuViewRequest(CpuViewRequest& r, DataReader& reader, CallStackTreePool* pool,
                        const ClassProfilingSession* classPart) {
  r.pool = pool;
  r.aggregationLevel = reader.readInt();
  // The mask makes the count unsigned: a short read as -1 means 65535 ids. The loop also stops at
  // a failed read, so a truncated request does not run through them.
  const int threads = reader.readShort() & 0xFFFF;
  for (int i = 0; i < threads && !reader.isFailed(); ++i) {
    r.threadIds.push_back(static_cast<std::uint64_t>(reader.readRawLong()));
  }
  // A partial id list would narrow the view to the wrong threads, so it is dropped whole.
  if (reader.isFailed()) {
    r.threadIds.clear();
  }
  if (reader.readByte() == 1 && !reader.isFailed()) {
    r.openNodesTree = pool->newNode();
    r.openNodesTree->read(reader, kOpenNodesFields, pool, kRequestTreeVersion);
  }
  const int levels = reader.readShort() & 0xFFFF;
  for (int i = 0; i < levels && !reader.isFailed(); ++i) {
    auto id = static_cast<std::uint64_t>(reader.readRawLong());
    auto line = static_cast<std::uint16_t>(reader.readShort());
    r.oldSelectionPath.push_back({id, line});
  }
  r.callSiteId = reader.readInt();
  r.targetMethod = static_cast<std::uint64_t>(reader.readRawLong());
  r.threadStateMode = reader.readInt();
  r.selection.read(reader, classPart);
  readRemovalRequest(r.removal, reader);
}

} // namespace mervolant

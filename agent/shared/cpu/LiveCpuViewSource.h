#pragma once
// The CPU view-tree builder's view of a live CPU profiling session: the
// session's own records and the listed live threads, the session pool, the
// dead-threads file for the trees of folded threads, and tree operations
// done by plain walks over the records.
#include <cstdint>
#include <vector>

#include "cpu/CSTMergeVisitor.h"
#include "cpu/CpuViewSource.h"

namespace mervolant {

class CpuProfilingSession;

class LiveCpuViewSource final : public CpuViewSource {
 public:
  explicit LiveCpuViewSource(CpuProfilingSession& cpu) : _cpu(cpu) {}
  ~LiveCpuViewSource() = default;
  LiveCpuViewSource(const LiveCpuViewSource&) = delete;
  LiveCpuViewSource& operator=(const LiveCpuViewSource&) = delete;

  ProfilingSession* owningSession() override;
  CallStackTreePool* pool() override;
  CSTMergeVisitor& mergeVisitor() override { return _merge; }
  // The session's records, then the listed live threads; the caller holds
  // THREAD_LOCK.
  const std::vector<ThreadData*>& threadRecords() override;
  bool isFolded(const ThreadData* record) override;
  bool isDeadThread(const ThreadData* record) override;
  void readBack(ThreadData* record) override;
  void dropReadBack(ThreadData* record) override;
  CallStackTree* emptyCallTree() override;
  void mergeThreadTree(ThreadData* record, CallStackTree* tree, CallStackTree* target) override;
  CallStackTree*& selectedNode() override { return _selected; }
  bool hasCallSite(CallStackTree* tree, std::int32_t callSiteId) override;
  void removeMarks(CallStackTree* tree, AnnotationMap& map) override;
  CallStackTree* findOpenNodes(CallStackTree* viewTree, std::uint64_t targetMethod) override;
  void stampCallSites(CallStackTree* tree, const std::vector<std::int32_t>& marks) override;
  // The read-back trees (with the call sites stamped on them) are appended
  // to the file and the record points at the new copy: written in place they
  // would overrun the next record, since stamping adds timing records. When
  // the append fails the trees stay in memory.
  void writeBack(ThreadData* record) override;

 private:
  CpuProfilingSession& _cpu;
  CSTMergeVisitor _merge;
  std::vector<ThreadData*> _records;
  CallStackTree* _selected = nullptr;
};

} // namespace mervolant

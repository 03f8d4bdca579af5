#pragma once
#include <cstdint>

#include <jni.h>

#include "cpu/Annotations.h"

namespace mervolant {

class CSTMergeVisitor;
class CpuViewData;
class NodeSelection;
class CpuViewSource;
class DataReader;
class ThreadData;

// Sets every field of the session's merge visitor for one merge (it is
// reused by every merge of the session, so nothing of an earlier merge may
// stay): no view filter, the mode also as exceptional comparison type.
void armMerge(CSTMergeVisitor& m, CpuViewSource& s, std::int32_t mode, std::int32_t aggregation,
              AnnotationMap* annotations, AnnotationMap* sourceAnnotations, bool fromMap, NodeSelection* selection);

// Builds a CPU view from a view request read from reader: chooses the
// threads, merges their trees for the thread-state mode, merges once more
// for an aggregation level or a node selection, removes the requested
// nodes and tracks the front end's selection. Payload views take the probe
// trees in sampling mode and leave the selected node alone. Returns the
// number of nodes the node selection re-assigned (0 without second merge).
// callSiteGiven and thread (both may be null) receive whether a call site
// was named and the record it was found in.
int buildViewTree(CpuViewSource& source, DataReader& reader, JNIEnv* env, CpuViewData& view, bool payloadView,
                  bool* callSiteGiven, ThreadData** thread);

// Rebuilds the view's merged tree from the threads of its thread selection;
// the caller holds DEAD_THREADS_LOCK.
void mergeSelectedThreads(CpuViewSource& source, JNIEnv* env, bool modeChanged, CpuViewData& view,
                          bool payloadView);

// The snapshot form of the call-tree view (a session read from a snapshot,
// no locks): the ids read from reader (int count, then the ints; a count
// below 1 does nothing) become the call-site ids of the nodes with those
// marks, every thread is merged into the view's merged tree in list order,
// and read-back threads are written back to their place in the file.
void mergeAllThreads(CpuViewSource& source, DataReader& reader, CpuViewData& view);

} // namespace mervolant

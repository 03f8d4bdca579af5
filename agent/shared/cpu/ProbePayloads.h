#pragma once
// Probe payloads of call-tree nodes, which the Java half's probe handler
// keeps: the bytes that describe a view node's payloads or a node's probe
// tree, and the move of payloads to new ids when nodes are folded.
//
// The Java half answers in an encoding of its own that reads on its own (a
// u16 count first), in which the two bytes 0 that stand for a missing answer
// are the empty value.

#include <cstdint>
#include <utility>
#include <vector>

#include <jni.h>

#include "cpu/Annotations.h"

namespace mervolant {

class CallStackTree;
class DataWriter;

// Appends the array's bytes (no length) to the writer and frees the local
// reference; false for a null array or elements that cannot be read.
bool appendJavaByteArray(DataWriter& writer, JNIEnv* env, jbyteArray array);

// The payload bytes of the probe handler, called with the writer's JNI
// environment and Java collector (a writer without an environment gets no
// bytes).
class JavaViewPayloads final : public ViewPayloadSource {
 public:
  // Per call-site entry byte 1 and its id, byte 0, then the Java bytes of
  // the payload ids (getBytes, with an empty int[] when there are none).
  bool writeNodePayloads(DataWriter& writer, const CallStackTree* node, const AnnotationList& list) override;
  // Byte 0, then the Java bytes of the node's probe tree.
  bool writeProbeTreeBytes(DataWriter& writer, const CallStackTree* node) override;
};

// The one payload source of the views.
JavaViewPayloads& javaViewPayloads();

// Moves the payloads of each pair's source id to its target id (nothing
// without an environment, pairs, or when an array cannot be made).
void moveProbePayloads(const std::vector<std::pair<std::int32_t, std::int32_t>>& pairs, bool flag, JNIEnv* env);

// A new front end: ProbeHandler.resetDifferentialDataTransfer with the Java
// peers of the thread records, so that the probe handler sends everything
// again (nothing without an environment).
void resetDifferentialDataTransfer(JNIEnv* env);

} // namespace mervolant

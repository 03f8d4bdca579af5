#pragma once

// The contents of the snapshot sections written by the container: the
// allocation recording and the heap-dump part's allocation tree (by their
// parts, or in the form of a session without them), the CPU data and the
// sampler's telemetry. Each is written with the writer positioned after the
// section's magic.

#include <jni.h>

namespace mervolant {

class DataWriter;
class ProfilingSession;

// Slot 1: the heap part's allocation data; without a heap part, empty sets,
// no live-object records and two empty trees.
void writeAllocationSection(ProfilingSession* session, DataWriter* writer);
// Slot 2: byte 1, then the heap-dump part's allocation tree as a tree stream
// of mask 35 (without the part an empty root: byte 1, byte 0, raw id, raw
// method id 0, line 0).
void writeHeapDumpTreeSection(ProfilingSession* session, DataWriter* writer);
// The probe metadata of the Java half: int length and the bytes that
// ProbeHandler.getMetaData (collector = the writer's context) returns, or
// int 0 when it returns null or the writer has no JNI environment.
void writeProbeMetaData(JNIEnv* env, DataWriter* writer, bool forSnapshot);
// Slot 3 after the metadata (the CPU section of cpu/CpuSnapshotSection):
// the data a snapshot session read, else the CPU part's records, else for a
// session without a CPU part: no CPU data was recorded, the session's CPU
// mode, no threads, monitor events, monitor records or call traces,
// thresholds 0 and an empty monitor tree.
void writeCpuSection(ProfilingSession* session, DataWriter* writer);
// Before the CPU section, without the section locks: the live CPU part
// collects the monitors in use and the open monitor periods.
void collectCpuSectionMonitors(ProfilingSession* session, JNIEnv* env);
// Slot 5: the sampler part's telemetry with its column lists (the caller
// holds THREAD_LOCK); without a sampler part three empty column lists, no
// column stamp (-1), no rows, no series, no bookmarks, no updates.
void writeSamplerSection(ProfilingSession* session, DataWriter* writer);

// An empty call tree as a tree stream of mask 35 (Id, Method, Line).
constexpr int kMaskEmptyTree = 35;
void writeEmptyTreeStream(DataWriter* writer);

} // namespace mervolant

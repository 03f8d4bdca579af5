#pragma once

// A snapshot file on disk, written from inside the profiled VM (the Java
// API, offline runs, triggers): a gzip stream of the raw snapshot, a gzip
// stream of byte 1, the XML configuration and the int seconds since VM
// initialisation, the pending heap dump when there is one, and a plain
// 18-byte trailer: byte 1, long end of the snapshot stream, byte heap dump
// compressed, long start of the heap dump (0 when none).

#include <jni.h>

namespace mervolant {

class LiveProfilingSession;

constexpr int kSnapshotTrailerSize = 18;

// Saves the session's snapshot into the file at path (UTF-8), replacing it
// only when the save succeeds: the file is written under a unique name
// beside it and renamed at the end, so a failed save keeps the previous
// file. Answers whether the snapshot was saved.
bool saveSnapshotToFile(LiveProfilingSession* session, const char* path, JNIEnv* env, jobject context);

} // namespace mervolant

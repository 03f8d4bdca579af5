#pragma once
#include <string>

#include <jni.h>
#include <jvmti.h>

// The agent's one temporary directory and the temporary files in it. Paths
// are UTF-8.

namespace mervolant {

// The temporary directory, chosen on the first call and then fixed (later
// arguments are ignored). Candidates in order: `candidate` when given; the
// JVM system property "mervolant.tmpdir" (only with a JVMTI environment);
// the environment variable MERVOLANT_TMPDIR; the system property
// "java.io.tmpdir"; the user's temporary folder; the local application-data
// folder's "Temp"; that folder itself; the current directory (untested). All
// but the last must pass isUsableTempDir.
const std::string& getTempDir(const char* candidate = nullptr, jvmtiEnv* jvmti = nullptr);

// The choice of getTempDir, made afresh each time (nothing is kept).
std::string chooseTempDir(const char* candidate, jvmtiEnv* jvmti);

// The path is an existing directory in which a temporary file (prefix "mvt")
// can be created; the probe file is deleted again.
bool isUsableTempDir(const char* path);

// Creates an empty file, readable and writable by the owner only, with a
// unique name that starts with the first three characters of the prefix, in
// the directory. Returns its full path; the caller deletes the file when done.
// On failure returns an empty string, after the console message
// "ERROR: Could not create temp file (prefix ...)" when reportErrors is set.
std::string createTempFile(const char* prefix, const std::string& directory, bool reportErrors);

// Temporary files handed out by name (the session information's "mvs" file):
// each is kept until the connection that asked for it ends or the VM exits,
// then deleted by deleteHandedOutTempFiles. Both may be called from any
// thread.
void keepHandedOutTempFile(const std::string& path);
void deleteHandedOutTempFiles();

// The UTF-16LE bytes of a path (two per UTF-16 unit, no terminator) as a Java
// byte array; null for a null path.
jbyteArray wideStringToByteArray(JNIEnv* env, const char* path);

} // namespace mervolant

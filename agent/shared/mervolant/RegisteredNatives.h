#pragma once

// The natives that the front end binds onto its own classes through
// NativeMethods.register0, group by group (they are not exported by name).

#include <jni.h>

namespace mervolant {

// The answer of register0 for a group that does not exist.
constexpr jint kUnknownNativeGroup = -123457;

struct NativeGroup {
  const JNINativeMethod* methods;  // null for an unknown group
  jint count;
};

// The natives of group 1 to 8; {nullptr, 0} for any other group.
NativeGroup nativeGroup(jint group);

// Group 1: snapshot loading and the debug level.
jboolean JNICALL loadSnapshotNative(JNIEnv* env, jobject self, jobject runnable, jbyteArray path, jint partsMask,
                                    jobject context, jobject transformer, jbyteArray tempPath, jstring options,
                                    jboolean flag, jbyteArray extra);
void JNICALL setDebugLevelNative(JNIEnv* env, jobject self, jint level, jstring filter, jstring file);

// Group 2: memory-mapped files.
void JNICALL unmapNative(JNIEnv* env, jobject self, jlong address, jlong handle);
jlongArray JNICALL mapNative(JNIEnv* env, jobject self, jbyteArray path, jboolean writable, jlong size);

// Group 3: sorting and searching of native arrays.
jboolean JNICALL sortNative(JNIEnv* env, jobject self, jlong keys, jlong values, jint from, jint count);
jboolean JNICALL sortDescNative(JNIEnv* env, jobject self, jlong keys, jlong values, jint from, jint count);
jlong JNICALL binarySearchNative(JNIEnv* env, jobject self, jlong array, jlong from, jlong to, jint key);

// Group 4: size tables.
jlong JNICALL createSizeTableNative(JNIEnv* env, jobject self, jintArray indexes, jlongArray sizes,
                                    jlong entries, jint value1, jint value2, jint shift);
void JNICALL freeSizeTableNative(JNIEnv* env, jobject self, jlong handle);
void JNICALL getLongValuesNative(JNIEnv* env, jobject self, jlong handle, jobjectArray result);

// Group 5: retained sizes and dominator trees.
void JNICALL calculateRetainedSizesNative(JNIEnv* env, jobject self, jlong dominatorKeys, jlong count,
                                          jlong dominated, jlong shallowSizes, jlong sizeTable);
jlong JNICALL writeDominatorTreeNative(JNIEnv* env, jobject self, jobject progressTarget, jobject progressMethod,
                                       jbyteArray path, jlong indexArray, jlong dominatorKeys, jlong count,
                                       jlong dominated, jlong sizeTable);

// Groups 6 and 7: index arrays with 32-bit and 64-bit entries (one free routine).
jlong JNICALL createIndexArrayNative(JNIEnv* env, jobject self, jlong entries, jint value1, jint value2,
                                     jint shift);
jlong JNICALL createWideIndexArrayNative(JNIEnv* env, jobject self, jlong entries, jint value1, jint value2,
                                         jint shift);
void JNICALL freeIndexArrayNative(JNIEnv* env, jobject self, jlong handle);

// Group 8: copies between files and native memory.
jlong JNICALL readFromFileNative(JNIEnv* env, jobject self, jbyteArray path, jlong address, jlong length);
jlong JNICALL writeToFileNative(JNIEnv* env, jobject self, jbyteArray path, jlong address, jlong length);

} // namespace mervolant

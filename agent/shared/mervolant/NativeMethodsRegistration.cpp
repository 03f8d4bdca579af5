// com.mervolant.common.NativeMethods.register0: binds one group of natives
// onto a class of the front end.

#include <cstddef>

#include "mervolant/Natives.h"
#include "mervolant/RegisteredNatives.h"

namespace mervolant {

namespace {

JNINativeMethod entry(const char* name, const char* signature, void* function) {
  return JNINativeMethod{const_cast<char*>(name), const_cast<char*>(signature), function};
}

template <typename F>
void* fn(F* function) {
  return reinterpret_cast<void*>(function);
}

const JNINativeMethod kGroup1[] = {
    entry("loadSnapshot", "(Ljava/lang/Object;[BILjava/lang/Object;Ljava/lang/Object;[BLjava/lang/String;Z[B)Z",
          fn(&loadSnapshotNative)),
    entry("setDebugLevel", "(ILjava/lang/String;Ljava/lang/String;)V", fn(&setDebugLevelNative)),
};
const JNINativeMethod kGroup2[] = {
    entry("unmap0", "(JJ)V", fn(&unmapNative)),
    entry("map0", "([BZJ)[J", fn(&mapNative)),
};
const JNINativeMethod kGroup3[] = {
    entry("sort", "(JJII)Z", fn(&sortNative)),
    entry("sortDesc", "(JJII)Z", fn(&sortDescNative)),
    entry("binarySearch", "(JJJI)J", fn(&binarySearchNative)),
};
const JNINativeMethod kGroup4[] = {
    entry("createNative0", "([I[JJIII)J", fn(&createSizeTableNative)),
    entry("freeNative0", "(J)V", fn(&freeSizeTableNative)),
    entry("getLongValues", "(J[Ljava/lang/Object;)V", fn(&getLongValuesNative)),
};
const JNINativeMethod kGroup5[] = {
    entry("calculateRetainedSizes0", "(JJJJJ)V", fn(&calculateRetainedSizesNative)),
    entry("writeDominatorTree0", "(Ljava/lang/Object;Ljava/lang/reflect/Method;[BJJJJJ)J",
          fn(&writeDominatorTreeNative)),
};
const JNINativeMethod kGroup6[] = {
    entry("createNative0", "(JIII)J", fn(&createIndexArrayNative)),
    entry("freeNative0", "(J)V", fn(&freeIndexArrayNative)),
};
const JNINativeMethod kGroup7[] = {
    entry("createNative0", "(JIII)J", fn(&createWideIndexArrayNative)),
    entry("freeNative0", "(J)V", fn(&freeIndexArrayNative)),
};
const JNINativeMethod kGroup8[] = {
    entry("readFromFile", "([BJJ)J", fn(&readFromFileNative)),
    entry("writeToFile", "([BJJ)J", fn(&writeToFileNative)),
};

template <std::size_t N>
NativeGroup group(const JNINativeMethod (&methods)[N]) {
  return NativeGroup{methods, static_cast<jint>(N)};
}

} // namespace

NativeGroup nativeGroup(jint number) {
  switch (number) {
    case 1: return group(kGroup1);
    case 2: return group(kGroup2);
    case 3: return group(kGroup3);
    case 4: return group(kGroup4);
    case 5: return group(kGroup5);
    case 6: return group(kGroup6);
    case 7: return group(kGroup7);
    case 8: return group(kGroup8);
    default: return NativeGroup{nullptr, 0};
  }
}

} // namespace mervolant

extern "C" {

JNIEXPORT jint JNICALL Java_com_mervolant_common_NativeMethods_register0(JNIEnv* env, jclass, jclass target,
                                                                         jint group) {
  mervolant::NativeGroup natives = mervolant::nativeGroup(group);
  if (natives.methods == nullptr) {
    return mervolant::kUnknownNativeGroup;
  }
  if (target == nullptr) {
    return JNI_ERR;
  }
  return env->RegisterNatives(target, natives.methods, natives.count);
}

} // extern "C"

/*
 * Machine-dependent JNI types for Windows builds (x86-64 and x86), used with
 * the JDK's own platform-independent jni.h and jvmti.h when cross-building
 * with MinGW-w64. The JDK installed on the build machine is a Linux one and
 * carries only the Linux version of this header.
 */
#ifndef MERVOLANT_WINDOWS_JNI_MD_H
#define MERVOLANT_WINDOWS_JNI_MD_H

#ifndef _WIN32
#error "this jni_md.h is for Windows targets only"
#endif

/*
 * A 32-bit DLL whose exports must carry the stdcall decoration
 * ("_Name@bytes") lists them in a .def file and defines JNIEXPORT as empty:
 * dllexport would add a second, undecorated name beside each of them.
 */
#ifndef JNIEXPORT
#define JNIEXPORT __declspec(dllexport)
#endif
#ifndef JNIIMPORT
#define JNIIMPORT __declspec(dllimport)
#endif
#define JNICALL __stdcall

/* Windows is LLP64: int and long are 32 bits in both builds. */
typedef int jint;
typedef long long jlong;
typedef signed char jbyte;

#endif

# JNI headers for Windows cross-builds: the JDK's platform-independent jni.h
# and jvmti.h with our own Windows jni_md.h (cmake/windows/include). Sets
# JNI_INCLUDE_DIRS as find_package(JNI) does for the Linux build.
if(NOT EXISTS ${JAVA_HOME}/include/jni.h)
  message(FATAL_ERROR "jni.h not found under JAVA_HOME=${JAVA_HOME}/include; set JAVA_HOME to a JDK")
endif()
set(JNI_INCLUDE_DIRS ${CMAKE_CURRENT_LIST_DIR}/include ${JAVA_HOME}/include)

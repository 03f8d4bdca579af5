# Shared part of the MinGW-w64 cross toolchains; the per-target files set
# MERVOLANT_MINGW_TRIPLET (and MERVOLANT_MINGW_WINE where a Wine of that
# width can run the target's programs) and include this file.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model gives std::thread and std::mutex with GCC 12; the
# plain names are the win32 model on Debian.
foreach(lang C CXX)
  if(lang STREQUAL C)
    set(driver gcc)
  else()
    set(driver g++)
  endif()
  find_program(MERVOLANT_MINGW_${lang} NAMES ${MERVOLANT_MINGW_TRIPLET}-${driver}-posix ${MERVOLANT_MINGW_TRIPLET}-${driver})
  if(NOT MERVOLANT_MINGW_${lang})
    message(FATAL_ERROR "MinGW-w64 compiler ${MERVOLANT_MINGW_TRIPLET}-${driver} not found "
                        "(Debian packages mingw-w64, g++-mingw-w64-x86-64, g++-mingw-w64-i686)")
  endif()
  set(CMAKE_${lang}_COMPILER ${MERVOLANT_MINGW_${lang}})
endforeach()
find_program(CMAKE_RC_COMPILER NAMES ${MERVOLANT_MINGW_TRIPLET}-windres)
find_program(CMAKE_OBJDUMP NAMES ${MERVOLANT_MINGW_TRIPLET}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${MERVOLANT_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A DLL loaded by a JVM (or a test program run by Wine) finds no MinGW runtime
# DLLs beside it: link the compiler's runtime libraries statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs of this target run under Wine when it is installed; tests that
# need it check MERVOLANT_WINE_FOUND and register themselves as skipped otherwise.
set(MERVOLANT_WINE_FOUND FALSE)
if(MERVOLANT_MINGW_WINE)
  find_program(MERVOLANT_WINE NAMES ${MERVOLANT_MINGW_WINE} PATHS /usr/lib/wine /usr/lib64/wine NO_CACHE)
  if(MERVOLANT_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${MERVOLANT_WINE})
    set(MERVOLANT_WINE_FOUND TRUE)
  endif()
endif()

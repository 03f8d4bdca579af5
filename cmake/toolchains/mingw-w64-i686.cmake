# Windows x86 (32-bit) cross-build with MinGW-w64. Its programs are not run
# (that needs a 32-bit Wine); its tests inspect the built files.
set(CMAKE_SYSTEM_PROCESSOR X86)
set(MERVOLANT_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

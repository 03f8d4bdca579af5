# Windows x86-64 cross-build with MinGW-w64; test programs run under wine64.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(MERVOLANT_MINGW_TRIPLET x86_64-w64-mingw32)
set(MERVOLANT_MINGW_WINE wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

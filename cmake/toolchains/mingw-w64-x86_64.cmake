# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers (the posix threads flavour, which
# std::thread and std::mutex need), linked statically so that the executables need no MinGW DLLs.
# Tests run under wine through CMAKE_CROSSCOMPILING_EMULATOR, so ctest and gtest_discover_tests
# work as in a native build:
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake
# Only src/core, src/platform and their tests are built: Debian has no MinGW builds of the other
# subsystems' libraries (see QUENRA_CORE_ONLY in the top-level CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUENRA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUENRA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUENRA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QUENRA_MINGW_TRIPLET}-windres)

# Libraries and headers come from the MinGW tree only: the host's /usr/include holds glibc's headers,
# which must never reach the cross compiler. Header-only host packages are brought in one by one.
set(CMAKE_FIND_ROOT_PATH /usr/${QUENRA_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread linked in: the executables run without any MinGW DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# wine with a prefix of the build tree's own and without its debug chatter. WINEPREFIX and WINEDEBUG
# from the caller's environment win (see scripts/windows-tests.sh).
find_program(QUENRA_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
if(NOT QUENRA_WINE)
  find_program(QUENRA_WINE NAMES wine64 wine)
endif()
if(QUENRA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${QUENRA_WINE};${CMAKE_BINARY_DIR}/wineprefix")
endif()

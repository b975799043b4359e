# Helpers that keep each folder's CMakeLists.txt to a few lines.

set(QUENRA_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# GCC 12 at -O3 (the Release build) reports impossible overlaps inside std::string's own copies
# (GCC bug 105329); the warning says nothing about our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QUENRA_WARNINGS -Wno-restrict)
endif()
option(QUENRA_UNITY_TESTS "Compile test files in batches (faster builds)" ON)
# Library files too: a batch parses the shared headers once, which cuts the CPU time of a build by
# about 40 %. Internal names must therefore be unique within each library.
option(QUENRA_UNITY_SOURCES "Compile each library's files in batches (faster builds)" ON)
# <windows.h> without its rarely used parts, among them the old <winsock.h>, which clashes with
# <winsock2.h> once a batch holds files that include either (scripts/check-windows.sh compiles so).
if(WIN32)
  add_compile_definitions(WIN32_LEAN_AND_MEAN)
endif()

# Sanitizer builds use -O1 with line tables only: they build fast and still give exact stacks.
if(QUENRA_SANITIZE STREQUAL "address")
  add_compile_options(-O1 -g1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUENRA_SANITIZE STREQUAL "thread")
  add_compile_options(-O1 -g1 -fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUENRA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUENRA_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Sources of a folder for this platform: *_posix.cpp only off Windows, *_windows.cpp only on it.
function(quenra_folder_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(kept)
  foreach(f IN LISTS all)
    if(WIN32 AND f MATCHES "_posix\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND f MATCHES "_windows\\.cpp$")
      continue()
    endif()
    list(APPEND kept "${f}")
  endforeach()
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

# Compiles a library's files in batches of 8 when QUENRA_UNITY_SOURCES is on. A file with its own
# compile definitions stays a unit of its own.
function(quenra_unity_sources target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${QUENRA_UNITY_SOURCES} UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# quenra_library(NAME <name> [DEPS <targets...>])
# A static library quenra_<name> of every source in the calling folder; headers are included as
# "<folder>/<file>.h" from src/.
function(quenra_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  quenra_folder_sources(srcs "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT srcs)
    # a folder whose sources have not landed yet: headers only
    add_library(quenra_${ARG_NAME} INTERFACE)
    target_include_directories(quenra_${ARG_NAME} INTERFACE "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(quenra_${ARG_NAME} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(quenra_${ARG_NAME} STATIC ${srcs})
  target_include_directories(quenra_${ARG_NAME} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_compile_options(quenra_${ARG_NAME} PRIVATE ${QUENRA_WARNINGS})
  quenra_unity_sources(quenra_${ARG_NAME})
  target_link_libraries(quenra_${ARG_NAME} PUBLIC ${ARG_DEPS})
endfunction()

# quenra_test(NAME <name> DEPS <targets...>)
# One test executable of every *_test.cpp in the calling folder, registered with CTest;
# *_posix_test.cpp only off Windows, *_windows_test.cpp only on it.
function(quenra_test)
  cmake_parse_arguments(ARG "" "NAME" "DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  set(srcs)
  foreach(f IN LISTS all)
    if((WIN32 AND f MATCHES "_posix_test\\.cpp$") OR (NOT WIN32 AND f MATCHES "_windows_test\\.cpp$"))
      continue()
    endif()
    list(APPEND srcs "${f}")
  endforeach()
  if(NOT srcs)
    return()  # the folder's tests have not landed yet
  endif()
  add_executable(${ARG_NAME}_test ${srcs})
  # Test files share their heavy headers and templates: compiling a few of them as one unit
  # roughly halves the time the test suites take to build.
  set_target_properties(${ARG_NAME}_test PROPERTIES UNITY_BUILD ${QUENRA_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 8)
  # Test code is mostly template instantiation: -O1 halves its build time and loses nothing.
  target_compile_options(${ARG_NAME}_test PRIVATE ${QUENRA_WARNINGS} -O1)
  target_include_directories(${ARG_NAME}_test PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${ARG_NAME}_test PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  # Listing the tests of a cross build starts wine, whose first start creates its prefix.
  gtest_discover_tests(${ARG_NAME}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES LABELS ${ARG_NAME})
endfunction()

# The dependencies of src/core, src/platform and their tests alone (QUENRA_CORE_ONLY).
find_package(Threads REQUIRED)

if(NOT CMAKE_CROSSCOMPILING)
  find_package(nlohmann_json 3 CONFIG REQUIRED)
  find_package(tl-expected CONFIG REQUIRED)
  find_package(CLI11 CONFIG REQUIRED)
  if(QUENRA_BUILD_TESTS)
    find_package(GTest CONFIG REQUIRED)
  endif()
  return()
endif()

# Cross builds take the header-only libraries from the host's packages. The cross compiler must not
# see the host's /usr/include as a whole (glibc's headers would replace the target's), so only the
# folders of these libraries are linked into one include folder of the build tree's own.
set(QUENRA_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${QUENRA_HOST_HEADERS}")
foreach(header IN ITEMS nlohmann tl CLI)
  if(NOT EXISTS "/usr/include/${header}")
    message(FATAL_ERROR "/usr/include/${header} is missing (scripts/install-deps.sh installs it)")
  endif()
  file(CREATE_LINK "/usr/include/${header}" "${QUENRA_HOST_HEADERS}/${header}" SYMBOLIC)
endforeach()
foreach(target IN ITEMS nlohmann_json::nlohmann_json tl::expected CLI11::CLI11)
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${QUENRA_HOST_HEADERS}")
endforeach()

# GoogleTest from Debian's sources, built by the cross compiler.
if(QUENRA_BUILD_TESTS)
  if(NOT EXISTS /usr/src/googletest/CMakeLists.txt)
    message(FATAL_ERROR "/usr/src/googletest is missing (the googletest package installs it)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # Its own CMake lists define the GTest::gtest_main and GTest::gmock names the tests link.
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()

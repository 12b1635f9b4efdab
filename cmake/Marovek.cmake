# Small helpers shared by every folder's CMakeLists.txt.

# marovek_library(<name> [DEPS <targets...>])
# A static library from every .cpp in the calling folder (not in sub-folders).
# Public headers are the .h files in the same folder; include them as "<folder>/Type.h"
# relative to the repository root, so the root is the include directory.
function(marovek_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# marovek_tests(<name> LIBS <targets...> [LABELS <labels...>] [SOURCES <files...>]
#               [ISOLATE <net|jack|x11...>] [RESOURCE_LOCK <resource>] [COST <n>]
#               [BUSY <gtest filter>])
# One GoogleTest executable from every *_test.cpp in the calling folder (or SOURCES),
# registered test by test with CTest under the given label (default: unit). Test discovery
# keeps only one label and one lock per test: give one of each.
#
# ISOLATE runs every test of the executable through tests/isolate.sh, each in a world of its own:
#   net   its own network namespace with loopback up (unshare --net): the fixed ports
#         (47400-47405) are free and belong to the test, whoever else runs a core
#   jack  a private JACK dummy server for the test, named in JACK_DEFAULT_SERVER
#   pipewire  the same on a private PipeWire daemon, through PipeWire's JACK library
#   x11   a private Xvfb display for the test, named in DISPLAY
#   pid   its own process table (a Serato the test starts is the only one)
#   host  its own host name, so a Bonjour announcement never clashes with the user's own
# Tests that start a program use it instead of a lock, so they run in parallel and never skip or
# talk to a stranger. Isolation that cannot be had fails the test loudly. D-Bus and Avahi stay
# shared. A RESOURCE_LOCK is left for what cannot be isolated: tests sharing it never overlap.
# COST marks an executable whose tests take long (mostly waiting out time limits): CTest starts
# them first when it has no timings of its own yet (a fresh build), so that they do not run
# last, two by two, while the rest of the machine idles.
# The tests labelled jack that have a JACK server of their own run on both servers a Linux user
# has: on jackd, and once more as "pipewire:<suite>.<test>" (the same label) on PipeWire's
# (ISOLATE pipewire instead of jack), the server of a Debian desktop. PIPEWIRE names (a
# GoogleTest filter) the tests of an executable of another label that run on both likewise.
# BUSY names the tests (a GoogleTest filter) that keep two processors busy on their own, such as
# those whose programs read the screen by text recognition: CTest counts each as two of its jobs,
# so fewer run beside it. Their programs' time limits are the user's, made for a machine that
# is not running two other such evenings at once.
function(marovek_tests name)
  if(NOT MAROVEK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;RESOURCE_LOCK;COST;BUSY;PIPEWIRE"
                        "LIBS;LABELS;SOURCES;ISOLATE" ${ARGN})
  if(ARG_SOURCES)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The tests' own code is compiled without the undefined-behaviour checks and without
  # AddressSanitizer's use-after-scope checks: in the gtest and gmock macros, full of
  # temporaries and member calls, they cost 40 % of its compile time, which counts on a 2-core
  # machine. It keeps the rest of AddressSanitizer, so a bad pointer in a test, or in the code
  # under test that a test compiles in (inline functions, templates), still stops it; the
  # libraries and programs keep every check.
  set(test_options -fPIC)
  if(MAROVEK_SANITIZE)
    list(APPEND test_options -fno-sanitize=undefined -fno-sanitize-address-use-after-scope)
  endif()
  # The test main (it narrows the list to the marked tests for the Release re-run) is compiled
  # once, and so are the headers every test uses: its precompiled header (gtest, gmock and the
  # standard library) serves every test executable. Half of a test file's compile time is
  # reading those headers. GCC uses it only where the code is built as it was (threads on,
  # position independent code as Qt wants it, the same checks); -Winvalid-pch says where not.
  if(NOT TARGET marovek_test_main)
    add_library(marovek_test_main OBJECT ${CMAKE_SOURCE_DIR}/tests/TestMain.cpp)
    target_include_directories(marovek_test_main PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(marovek_test_main PRIVATE GTest::gtest GTest::gmock)
    target_compile_definitions(marovek_test_main PRIVATE
      MAROVEK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MAROVEK_BINARY_DIR="${CMAKE_BINARY_DIR}" _REENTRANT)
    target_compile_options(marovek_test_main PRIVATE ${test_options} -Winvalid-pch)
    target_precompile_headers(marovek_test_main PRIVATE
      <gmock/gmock.h> <gtest/gtest.h>
      <algorithm> <atomic> <chrono> <cmath> <condition_variable> <cstdint> <cstdio> <cstdlib>
      <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
      <sstream> <string> <string_view> <thread> <utility> <vector>)
  endif()
  add_executable(${name} ${srcs} $<TARGET_OBJECTS:marovek_test_main>)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    MAROVEK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MAROVEK_BINARY_DIR="${CMAKE_BINARY_DIR}" _REENTRANT)
  target_compile_options(${name} PRIVATE ${test_options} -Winvalid-pch)
  target_precompile_headers(${name} REUSE_FROM marovek_test_main)
  set(props)
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_COST)
    list(APPEND props COST ${ARG_COST})
  endif()
  set(servers jack)
  if((ARG_LABELS STREQUAL "jack" OR ARG_PIPEWIRE) AND "jack" IN_LIST ARG_ISOLATE)
    list(APPEND servers pipewire)
  endif()
  foreach(server IN LISTS servers)
    set(isolate ${ARG_ISOLATE})
    set(prefix "")
    if(server STREQUAL "pipewire")
      list(TRANSFORM isolate REPLACE "^jack$" "pipewire")
      set(prefix "pipewire:")
    endif()
    # Test discovery runs every test through the emulator the target has when it is called.
    if(isolate)
      set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
        "${CMAKE_SOURCE_DIR}/tests/isolate.sh;${isolate};--")
    endif()
    if(server STREQUAL "pipewire" AND NOT ARG_LABELS STREQUAL "jack")
      # Two processors when each of its patterns is one of BUSY's too.
      set(processors 1)
      if(ARG_BUSY)
        string(REPLACE ":" ";" busy "${ARG_BUSY}")
        string(REPLACE ":" ";" both "${ARG_PIPEWIRE}")
        set(processors 2)
        foreach(pattern IN LISTS both)
          if(NOT pattern IN_LIST busy)
            set(processors 1)
          endif()
        endforeach()
      endif()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_PIPEWIRE}"
        TEST_PREFIX "${prefix}"
        PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} PROCESSORS ${processors} ${props})
    elseif(ARG_BUSY)
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_BUSY}"
        TEST_PREFIX "${prefix}"
        PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} PROCESSORS 2 ${props})
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_BUSY}"
        TEST_PREFIX "${prefix}"
        PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${props})
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${prefix}"
        PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${props})
    endif()
  endforeach()
  # What follows (marovek_release_tests) takes the busy tests, and the emulator of the test's
  # first server.
  set_property(TARGET ${name} PROPERTY MAROVEK_BUSY "${ARG_BUSY}")
  if(ARG_ISOLATE)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
      "${CMAKE_SOURCE_DIR}/tests/isolate.sh;${ARG_ISOLATE};--")
  endif()
endfunction()

# marovek_release_tests(<test target> [TIMEOUT <seconds>])
# Registers the tests of a marovek_tests executable that are marked MAROVEK_RELEASE_TOO in their
# source (tests/Release.h) once more, as "release:<suite>.<test>" under the label "release": they
# run against the Release programs in the folder MAROVEK_RELEASE_BIN names (tests/release.sh),
# with the same isolation. For the tests that feed a program bad input: what the sanitized build
# answers, the user's build must too. scripts/test builds the Release programs and runs them;
# elsewhere they are skipped. An executable without a marked test fails its listing, so the build.
# Those of them that marovek_tests marks BUSY count as two of CTest's jobs here too.
function(marovek_release_tests name)
  if(NOT MAROVEK_TESTS OR NOT TARGET ${name})
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "marovek_release_tests(${name}): no filter; mark the tests with "
                        "MAROVEK_RELEASE_TOO (tests/Release.h)")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Test discovery takes the emulator the target has when it is called.
  get_target_property(emulator ${name} CROSSCOMPILING_EMULATOR)
  set(wrapped ${CMAKE_SOURCE_DIR}/tests/release.sh ${CMAKE_BINARY_DIR}/bin --)
  if(emulator)
    list(APPEND wrapped ${emulator})
  endif()
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR "${wrapped}")
  get_target_property(busy ${name} MAROVEK_BUSY)
  set(props LABELS release TIMEOUT ${ARG_TIMEOUT} SKIP_RETURN_CODE 77)
  if(busy)
    gtest_discover_tests(${name} TEST_PREFIX "release:" DISCOVERY_TIMEOUT 60 TEST_FILTER "${busy}"
      PROPERTIES ${props} PROCESSORS 2)
    gtest_discover_tests(${name} TEST_PREFIX "release:" DISCOVERY_TIMEOUT 60 TEST_FILTER "-${busy}"
      PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} TEST_PREFIX "release:" DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
  if(emulator)
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR "${emulator}")
  else()
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR)
  endif()
endfunction()

# marovek_fuzz(<name> SOURCES <files...> LIBS <targets...>)
# A fuzz target (LLVMFuzzerTestOneInput). In the normal build it is linked to the replay
# driver and CTest replays fuzz/corpus/<name>/; with MAROVEK_LIBFUZZER (clang) it links
# libFuzzer for fuzzing by hand.
function(marovek_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(target fuzz_${name})
  if(MAROVEK_LIBFUZZER)
    add_executable(${target} ${ARG_SOURCES})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  elseif(MAROVEK_TESTS)
    # The replay driver is compiled once for every target.
    if(NOT TARGET marovek_fuzz_replay)
      add_library(marovek_fuzz_replay OBJECT ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    endif()
    add_executable(${target} ${ARG_SOURCES} $<TARGET_OBJECTS:marovek_fuzz_replay>)
    add_test(NAME fuzz_replay_${name}
             COMMAND ${target} ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS "fuzz" TIMEOUT 300)
  else()
    return()
  endif()
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
endfunction()

# marovek_bench(<name> SOURCES <files...> LIBS <targets...>)
function(marovek_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT MAROVEK_BENCH)
    return()
  endif()
  add_executable(bench_${name} ${ARG_SOURCES})
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(bench_${name} PRIVATE
    MAROVEK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" MAROVEK_BINARY_DIR="${CMAKE_BINARY_DIR}")
  target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY MAROVEK_BENCHES bench_${name})
endfunction()

# marovek_add_subfolders(): add every sub-folder of the calling folder that has a
# CMakeLists.txt, in name order, so new areas are picked up without editing the parent.
function(marovek_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# quorvel_component(NAME <component> [LABEL <label>]
#                   PUBLIC_DEPENDS <targets>   what the public headers include
#                   PRIVATE_DEPENDS <targets>  what only src/ uses
#                   TEST_DEPENDS <targets>     what tests/, bench/ and fuzz/ use besides those
#                   TESTING_DEPENDS <targets>  what the test support in testing/ uses
#                   ROOMS <room[:used,...]>... the folders of src/ and their directions)
#
# Builds one component from the folder it is called in:
#   include/quorvel/<component>/*.h  public headers
#   src/*.cpp                        the static library quorvel-<component>
#   testing/*.cpp                    quorvel-<component>-testing, fakes for this component's
#                                    tests and those above it
#   tests/**/*.cpp                   quorvel-<component>-tests, CTest label <component>; but
#                                    tests/programs/, programs of their own that tests start
#   bench/*.cpp                      quorvel-<component>-bench (Google Benchmark)
#   fuzz/*_fuzz.cpp                  one libFuzzer target each (QUORVEL_FUZZ builds only)
# Sources are found by pattern so that a new file needs no edit here. A dependency is PRIVATE
# unless a public header includes it, so a component sees only what it declares; the layout
# test (cmake/check_layout.py) checks every include against these lists.
#
# ROOMS names the folders of src/ (and of include/quorvel/<component>/ and tests/, which mirror
# it), each after one concept, and which rooms each may include: "rules/keeper:rules,node" lets
# files of src/rules/keeper/ include rules/ and node/ (and what those may include). A file lies
# in the longest room its folder starts with; the layout test refuses a file in no room, an
# include in a direction not declared, and a cycle.

# Warnings are errors in every build, so a new one is fixed where it appears.
set(QUORVEL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false positives inside std::expected and std::optional of class types, a
  # zero-sized destination where std::vector::insert first grows an empty vector, a mismatched
  # delete where Asio frees a coroutine frame it took from aligned_alloc, and bounds inside
  # std::string's operator+ once the precompiled headers change what it inlines. clang's
  # build keeps its own bounds warnings.
  list(APPEND QUORVEL_WARNINGS -Wno-maybe-uninitialized -Wno-stringop-overflow
    -Wno-mismatched-new-delete -Wno-array-bounds)
  # It reports reads past std::string's inline buffer where a moved string holds more than the
  # buffer: at -O3 (the benchmarks' Release build), and at -O1 once a unity batch of sixteen
  # sources changes what the test code inlines. At -O3 it also reports overlaps inside
  # std::string and std::copy that cannot happen.
  list(APPEND QUORVEL_WARNINGS -Wno-stringop-overread $<$<CONFIG:Release>:-Wno-restrict>)
  # A unity build includes each source into a batch file, so g++ no longer sees a type of a
  # source's anonymous namespace as the main file's own and warns where a template keeps one.
  if(CMAKE_UNITY_BUILD)
    list(APPEND QUORVEL_WARNINGS -Wno-subobject-linkage)
  endif()
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # libstdc++ 12's std::stable_sort calls its own get_temporary_buffer, which it marks
  # deprecated for C++23; clang reports that inside the library, g++ does not. The g++ build
  # still reports every deprecated call of ours.
  list(APPEND QUORVEL_WARNINGS -Wno-deprecated-declarations)
endif()

function(quorvel_set_options target)
  target_compile_options(${target} PRIVATE ${QUORVEL_WARNINGS})
  target_compile_features(${target} PUBLIC cxx_std_23)
endfunction()

# The optimisation of the code that only tests run: the test programs, their test support, the
# programs they start, the benchmarks' and the fuzz targets' own code (empty keeps the build
# type's). The libraries and programs under test keep the build type's optimisation, so the tests
# still run the code as it ships, while the test code, which is mostly templates of GoogleTest,
# GoogleMock and Asio instantiated again in every batch, compiles in a fraction of the time.
# scripts/test.sh sets it; scripts/bench.sh and scripts/fuzz.sh do not, so what they run is
# optimised as the build type says.
set(QUORVEL_TEST_OPTIMIZATION "" CACHE STRING
  "Optimisation option of the test code, such as -O0 (empty: the build type's)")

# quorvel_set_test_options(<target>): the options of every target of test code.
function(quorvel_set_test_options target)
  quorvel_set_options(${target})
  target_compile_options(${target} PRIVATE ${QUORVEL_TEST_OPTIMIZATION})
endfunction()

# Precompiled headers: the third-party headers that nearly every source includes (Asio and its
# coroutines, fmt, the standard library's containers, GoogleTest and GoogleMock in tests) are
# parsed once per build instead of once per compiled file. Each set is compiled once by a target
# of its own whose flags match those of the targets that reuse it: the libraries, the test support
# and benchmarks, the test programs, the fuzz targets. The sanitizer build's compiler refuses a
# precompiled header made with other coverage or optimisation flags, so each set carries the
# coverage and the optimisation of the targets that use it. Sources still include what they use; the layout test reads their
# includes.
option(QUORVEL_PCH "Precompile the heavy third-party headers" ON)
set(QUORVEL_PCH_HEADERS
  <boost/asio/any_io_executor.hpp>
  <boost/asio/as_tuple.hpp>
  <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp>
  <boost/asio/buffer.hpp>
  <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp>
  <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp>
  <boost/asio/ip/udp.hpp>
  <boost/asio/post.hpp>
  <boost/asio/read.hpp>
  <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp>
  <boost/asio/thread_pool.hpp>
  <boost/asio/use_awaitable.hpp>
  <boost/asio/use_future.hpp>
  <boost/asio/write.hpp>
  <fmt/format.h>
  <algorithm>
  <chrono>
  <expected>
  <functional>
  <map>
  <memory>
  <optional>
  <set>
  <string>
  <string_view>
  <variant>
  <vector>)

# Makes the targets that compile the precompiled headers; called once, before the components.
function(quorvel_precompiled_headers)
  if(NOT QUORVEL_PCH)
    return()
  endif()
  set(empty ${PROJECT_BINARY_DIR}/precompiled/empty.cpp)
  # Written once: written again at every configure, it would put every precompiled header, and
  # with them nearly every compile of the build, out of date.
  if(NOT EXISTS ${empty})
    file(WRITE ${empty} "")
  endif()
  set(kinds library tests)
  set(library_options ${QUORVEL_FUZZ_COVERAGE})
  set(library_headers ${QUORVEL_PCH_HEADERS})
  set(tests_options ${QUORVEL_TEST_OPTIMIZATION})
  set(tests_links GTest::gmock GTest::gtest)
  set(tests_headers ${QUORVEL_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)
  if(QUORVEL_TEST_OPTIMIZATION)
    list(APPEND kinds testing)
    set(testing_options ${QUORVEL_FUZZ_COVERAGE} ${QUORVEL_TEST_OPTIMIZATION})
    set(testing_headers ${QUORVEL_PCH_HEADERS})
  endif()
  if(QUORVEL_FUZZ)
    list(APPEND kinds fuzz)
    set(fuzz_options -fsanitize=fuzzer ${QUORVEL_TEST_OPTIMIZATION})
    set(fuzz_headers ${QUORVEL_PCH_HEADERS})
  endif()
  foreach(kind ${kinds})
    add_library(quorvel-pch-${kind} OBJECT ${empty})
    quorvel_set_options(quorvel-pch-${kind})
    target_compile_options(quorvel-pch-${kind} PRIVATE ${${kind}_options})
    target_link_libraries(quorvel-pch-${kind} PRIVATE fmt::fmt Boost::headers ${${kind}_links})
    target_precompile_headers(quorvel-pch-${kind} PRIVATE ${${kind}_headers})
  endforeach()
endfunction()

# quorvel_use_precompiled_headers(<target> library|testing|tests|fuzz): the target reuses that
# set. The test support and benchmarks share the libraries' set unless the test code has an
# optimisation of its own.
function(quorvel_use_precompiled_headers target kind)
  if(NOT QUORVEL_PCH)
    return()
  endif()
  if(kind STREQUAL "testing" AND NOT TARGET quorvel-pch-testing)
    set(kind library)
  endif()
  target_precompile_headers(${target} REUSE_FROM quorvel-pch-${kind})
endfunction()

function(quorvel_component)
  cmake_parse_arguments(ARG "" "NAME;LABEL"
    "PUBLIC_DEPENDS;PRIVATE_DEPENDS;TEST_DEPENDS;TESTING_DEPENDS;ROOMS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "quorvel_component(${ARG_NAME}): unknown arguments "
      "${ARG_UNPARSED_ARGUMENTS}; dependencies are PUBLIC_DEPENDS (what public headers "
      "include), PRIVATE_DEPENDS, TEST_DEPENDS or TESTING_DEPENDS, and the folders ROOMS")
  endif()
  set(name ${ARG_NAME})
  set(label ${ARG_LABEL})
  if(NOT label)
    set(label ${name})
  endif()
  set(lib quorvel-${name})
  set_property(GLOBAL PROPERTY QUORVEL_LABEL_${name} ${label})

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${lib} STATIC ${sources})
    target_include_directories(${lib}
      PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    quorvel_set_options(${lib})
    target_compile_options(${lib} PRIVATE ${QUORVEL_FUZZ_COVERAGE})
    quorvel_use_precompiled_headers(${lib} library)
    target_link_libraries(${lib} PUBLIC ${ARG_PUBLIC_DEPENDS} PRIVATE ${ARG_PRIVATE_DEPENDS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${lib} INTERFACE ${ARG_PUBLIC_DEPENDS})
  endif()
  add_library(quorvel::${name} ALIAS ${lib})

  # Test support (fakes shared by this component's tests and those above it).
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/testing/*.cpp)
  if(support)
    add_library(${lib}-testing STATIC ${support})
    quorvel_set_test_options(${lib}-testing)
    target_compile_options(${lib}-testing PRIVATE ${QUORVEL_FUZZ_COVERAGE})
    quorvel_use_precompiled_headers(${lib}-testing testing)
    target_include_directories(${lib}-testing PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testing/include)
    target_link_libraries(${lib}-testing PUBLIC ${lib} GTest::gtest ${ARG_TESTING_DEPENDS})
  endif()
  # What every test, benchmark and fuzz target of the component links.
  set(test_links ${lib} ${ARG_PRIVATE_DEPENDS} ${ARG_TEST_DEPENDS})
  if(TARGET ${lib}-testing)
    list(APPEND test_links ${lib}-testing)
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  list(FILTER tests EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/tests/programs/")
  if(tests)
    add_executable(${lib}-tests ${tests})
    quorvel_set_test_options(${lib}-tests)
    quorvel_use_precompiled_headers(${lib}-tests tests)
    target_include_directories(${lib}-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${lib}-tests PRIVATE ${test_links} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${lib}-tests PRIVATE
      QUORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QUORVEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${lib}-tests
      PROPERTIES LABELS ${label}
      DISCOVERY_TIMEOUT 60)
  endif()

  if(QUORVEL_BENCH)
    file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
    if(benches)
      add_executable(${lib}-bench ${benches})
      quorvel_set_test_options(${lib}-bench)
      quorvel_use_precompiled_headers(${lib}-bench testing)
      target_include_directories(${lib}-bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${lib}-bench PRIVATE ${test_links} quorvel-bench-main)
      target_compile_definitions(${lib}-bench PRIVATE
        QUORVEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        QUORVEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
    endif()
  endif()

  if(QUORVEL_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
    foreach(fuzzer ${fuzzers})
      get_filename_component(fuzz_name ${fuzzer} NAME_WE)
      set(fuzz_target ${lib}-${fuzz_name})
      add_executable(${fuzz_target} ${fuzzer})
      quorvel_set_test_options(${fuzz_target})
      quorvel_use_precompiled_headers(${fuzz_target} fuzz)
      target_include_directories(${fuzz_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${fuzz_target} PRIVATE ${test_links})
      target_link_options(${fuzz_target} PRIVATE -fsanitize=fuzzer)
      target_compile_options(${fuzz_target} PRIVATE -fsanitize=fuzzer)
      # A short smoke run in CI; long runs go through scripts/fuzz.sh.
      add_test(NAME ${fuzz_target}-smoke
        COMMAND ${fuzz_target} -runs=20000 -max_len=4096 -seed=1)
      set_tests_properties(${fuzz_target}-smoke PROPERTIES LABELS "${label};fuzz")
    endforeach()
  endif()

  # What the layout test checks this component's includes against.
  set_property(GLOBAL APPEND PROPERTY QUORVEL_LAYOUT_COMPONENTS ${name})
  set_property(GLOBAL PROPERTY QUORVEL_LAYOUT_${name}_folder ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(kind PUBLIC PRIVATE TEST TESTING)
    set_property(GLOBAL PROPERTY QUORVEL_LAYOUT_${name}_${kind} ${ARG_${kind}_DEPENDS})
  endforeach()
  set_property(GLOBAL PROPERTY QUORVEL_LAYOUT_${name}_ROOMS ${ARG_ROOMS})
endfunction()

# quorvel_test_labels(<component> <label> <pattern>...): the component's tests whose full names
# match one of the patterns (as gtest's filter writes them: `Suite.Name`, `*` for any run of
# characters) carry `label` beside the component's own, so that `ctest -L <label>` runs one
# chosen set of tests across components without renaming them. Called in the component's
# folder after quorvel_component, as often as needed; a test may get several labels. The tests
# are found when CTest reads them, so a pattern that no test matches is reported there.
function(quorvel_test_labels component label)
  string(CONCAT each
    "    list(APPEND \"quorvel_labels_\${test}\" ${label})\n"
    "    list(REMOVE_DUPLICATES \"quorvel_labels_\${test}\")\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${own};\${quorvel_labels_\${test}}\")\n")
  quorvel_for_discovered_tests(${component} "quorvel_test_labels(${component} ${label})"
    "label ${label}" "${each}" ${ARGN})
endfunction()

# quorvel_test_cost(<component> <seconds> <pattern>...): the component's tests matching the
# patterns (as quorvel_test_labels takes them) take about that many seconds. CTest starts the
# dearer tests first when it runs several at once; it learns each test's time from its earlier
# runs in the same build folder, and a clean clone has none, so without this a long test that
# happens to be numbered late starts last and ends the run alone.
function(quorvel_test_cost component seconds)
  quorvel_for_discovered_tests(${component} "quorvel_test_cost(${component} ${seconds})"
    "cost ${seconds}"
    "    set_tests_properties(\"\${test}\" PROPERTIES COST ${seconds})\n" ${ARGN})
endfunction()

# Writes a script that CTest reads after the tests discovered in <component>'s test program:
# for each test whose full name matches one of the patterns it runs <each>, CMake code that
# finds the test's name in ${test} and the component's own label in ${own}. <caller> names the
# call in errors, <what> in the warning about a pattern that matches no test.
function(quorvel_for_discovered_tests component caller what each)
  get_property(own GLOBAL PROPERTY QUORVEL_LABEL_${component})
  if(NOT own OR NOT ARGN)
    message(FATAL_ERROR "${caller}: give a component made before and at least one test pattern")
  endif()
  set(lib quorvel-${component})
  set(script "set(own \"${own}\")\n")
  foreach(pattern ${ARGN})
    string(REGEX REPLACE "([][.+^$()|\\])" "\\\\\\1" regex "${pattern}")
    string(REPLACE "*" ".*" regex "${regex}")
    string(REPLACE "?" "." regex "${regex}")
    string(APPEND script
      "set(matched FALSE)\n"
      "foreach(test IN LISTS ${lib}-tests_TESTS)\n"
      "  if(test MATCHES [=[^${regex}$]=])\n"
      "    set(matched TRUE)\n"
      "${each}"
      "  endif()\n"
      "endforeach()\n"
      "if(${lib}-tests_TESTS AND NOT matched)\n"
      "  message(WARNING \"${what}: no test of ${lib}-tests is named ${pattern}\")\n"
      "endif()\n")
  endforeach()
  get_property(count GLOBAL PROPERTY QUORVEL_TEST_LABEL_FILES)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(GLOBAL PROPERTY QUORVEL_TEST_LABEL_FILES ${count})
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${lib}-tests-labels-${count}.cmake)
  file(WRITE ${file} "${script}")
  # Read after the discovered tests, which gtest_discover_tests registered before.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# quorvel_program(<executable> <component library>): a thin main.cpp beside the component.
# The program links the component and, for main.cpp alone, the further targets given.
function(quorvel_program exe lib)
  add_executable(${exe} ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  quorvel_set_options(${exe})
  target_link_libraries(${exe} PRIVATE ${lib} ${ARGN})
  string(REGEX REPLACE "^quorvel(::|-)" "" name ${lib})
  set_property(GLOBAL APPEND PROPERTY QUORVEL_LAYOUT_${name}_PROGRAM ${ARGN})
endfunction()

# quorvel_packaged(<program>...): the programs of a computer's installation, which the Debian
# package carries in `<prefix>/quorvel` (`cmake --install --component device --prefix /opt`).
function(quorvel_packaged)
  install(TARGETS ${ARGN} RUNTIME DESTINATION quorvel COMPONENT device)
endfunction()

# quorvel_uses_programs(<target> <program>...): the target's tests or benchmarks start these
# programs, so building the target builds them. Only the link waits for them: with
# add_dependencies every compile of the target would wait until the programs, and so the
# libraries under them, were linked, which leaves the cores idle at the end of a build.
function(quorvel_uses_programs target)
  foreach(program ${ARGN})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()

# The main() of every component's benchmarks: runs them, then prints the registered ratios.
function(quorvel_bench_main)
  if(QUORVEL_BENCH)
    add_library(quorvel-bench-main STATIC ${CMAKE_CURRENT_SOURCE_DIR}/bench-support/bench_main.cpp)
    quorvel_set_options(quorvel-bench-main)
    target_include_directories(quorvel-bench-main PUBLIC
      ${CMAKE_CURRENT_SOURCE_DIR}/bench-support/include)
    target_link_libraries(quorvel-bench-main PUBLIC benchmark::benchmark)
  endif()
endfunction()

# The layout test: writes what every component declared to layout.json in the build folder
# and checks each component's includes against it (CTest label layout). Called once, after
# every component.
function(quorvel_layout_test)
  get_property(components GLOBAL PROPERTY QUORVEL_LAYOUT_COMPONENTS)
  set(entries "")
  foreach(name ${components})
    get_property(folder GLOBAL PROPERTY QUORVEL_LAYOUT_${name}_folder)
    set(entry "{\"name\": \"${name}\", \"folder\": \"${folder}\"")
    foreach(kind PUBLIC PRIVATE TEST TESTING PROGRAM ROOMS)
      get_property(targets GLOBAL PROPERTY QUORVEL_LAYOUT_${name}_${kind})
      list(TRANSFORM targets PREPEND "\"")
      list(TRANSFORM targets APPEND "\"")
      list(JOIN targets ", " joined)
      string(TOLOWER ${kind} key)
      string(APPEND entry ", \"${key}\": [${joined}]")
    endforeach()
    list(APPEND entries "${entry}}")
  endforeach()
  list(JOIN entries ",\n " joined)
  file(WRITE ${PROJECT_BINARY_DIR}/layout.json "[${joined}]\n")

  add_test(NAME layout
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_layout.py
      ${PROJECT_BINARY_DIR}/layout.json)
  set_tests_properties(layout PROPERTIES LABELS layout)
endfunction()

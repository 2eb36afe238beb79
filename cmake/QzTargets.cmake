# Helpers that keep the per-package CMakeLists.txt files to a few lines.

set(QZ_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wnon-virtual-dtor -Wold-style-cast
    -Wimplicit-fallthrough -Wformat=2
    # GCC 12 reports false overlaps inside std::string concatenation at -O2 and above.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>
    # Clang checks the lock annotations of core/sync/thread_annotations.h: a field read or
    # written without the lock that guards it fails the clang build, warnings as errors or not.
    $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety$<SEMICOLON>-Werror=thread-safety>)

if(QZ_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QZ_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QZ_SANITIZE STREQUAL "")
  message(FATAL_ERROR "unknown QZ_SANITIZE value: ${QZ_SANITIZE}")
endif()

# The fuzz build compiles every library with coverage instrumentation and ASan+UBSan, so that
# each fuzz target links the real code of the packages it exercises. It needs clang 16 or
# later: libstdc++ 12 offers std::expected only when __cpp_concepts says C++20 concepts are
# complete, which clang 16 implements without announcing it. Its target qz_fuzzers also
# builds the libraries that no fuzz target links: this is the build in which clang checks the
# lock annotations of all of them.
if(QZ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    message(FATAL_ERROR "the fuzz build needs clang 16 or later (for instance clang++-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer
                      "$<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>"
                      "$<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>")
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(qz_fuzzers)
endif()

# Stack traces of crashes name our own functions.
add_link_options(-rdynamic)

function(qz_add_all_subdirectories root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/${root}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir "${list_file}" DIRECTORY)
    file(RELATIVE_PATH rel "${CMAKE_CURRENT_SOURCE_DIR}" "${dir}")
    add_subdirectory("${dir}" "${CMAKE_BINARY_DIR}/${rel}")
  endforeach()
endfunction()

function(qz_apply_warnings target)
  target_compile_options(${target} PRIVATE ${QZ_WARNINGS})
  if(QZ_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# qz_library(NAME SOURCES a.cc b.cc DEPS other_lib ...)
# A package library; headers are included from src/.
function(qz_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    qz_apply_warnings(${name})
    if(QZ_FUZZ)
      add_dependencies(qz_fuzzers ${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qz_executable(NAME SOURCES ... DEPS ...)
function(qz_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  qz_apply_warnings(${name})
endfunction()

# qz_prepare_tests(): call once, before the tests are defined. It defines the target
# qz_tests, which builds every test of this build and what the tests run: a build that is
# made only to run its tests (the ThreadSanitizer one) builds that target alone.
function(qz_prepare_tests)
  if(NOT QZ_FUZZ)
    add_custom_target(qz_tests)
  endif()
endfunction()

# qz_test(NAME SOURCES ... DEPS ... [LABELS concurrency ...] [DEFINITIONS ...] [NEEDS target ...])
# DEFINITIONS become compile definitions of the test; NEEDS names targets (such as the agent's
# binary) that must be built before the test.
# One GoogleTest binary registered with ctest test by test. The label "concurrency" marks the
# tests that the ThreadSanitizer build runs.
function(qz_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;DEFINITIONS;NEEDS" ${ARGN})
  # The fuzz build runs only the fuzz targets.
  if(QZ_FUZZ)
    return()
  endif()
  # The ThreadSanitizer build only runs the concurrency tests; the others are not even built.
  if(QZ_SANITIZE STREQUAL "thread" AND NOT "concurrency" IN_LIST ARG_LABELS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  if(ARG_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  endif()
  if(ARG_NEEDS)
    add_dependencies(${name} ${ARG_NEEDS})
  endif()
  add_dependencies(qz_tests ${name})
  qz_apply_warnings(${name})
  set(props TIMEOUT 300)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  # The labels are set once the tests are discovered: a list of them would not pass through
  # gtest_discover_tests' PROPERTIES as one value.
  if(ARG_LABELS)
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
         "foreach(t IN LISTS ${name}_TESTS)\n"
         "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${ARG_LABELS}\")\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()

# qz_benchmark(NAME SOURCES ... DEPS ...)
function(qz_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  qz_apply_warnings(${name})
endfunction()

# qz_fuzz(NAME SOURCES ... DEPS ... SEEDS dir [SECONDS n])
# A libFuzzer target, defined only in the fuzz build (QZ_FUZZ) and built by the target
# qz_fuzzers. Its ctest test (label "fuzz") runs it for SECONDS (default 30) over a corpus in
# the build tree, seeded read-only from SEEDS in the source tree; a crash, a leak, a hang of
# over 10 s or 2 GiB of memory fails it.
function(qz_fuzz name)
  if(NOT QZ_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SEEDS;SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 30)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(qz_fuzzers ${name})
  set(corpus "${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus")
  file(MAKE_DIRECTORY "${corpus}")
  add_test(NAME ${name}
           COMMAND ${name} -max_total_time=${ARG_SECONDS} -rss_limit_mb=2048 -timeout=10
                   "${corpus}" "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_SEEDS}")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# qz_forbid_links(TARGET lib ...)
# Records that TARGET must not link any of the libraries, directly or through its
# dependencies; qz_check_forbidden_links, called once every target is defined, fails the
# configuration when one does. It keeps packages below the HTTP stack free of it.
function(qz_forbid_links target)
  set_property(GLOBAL APPEND PROPERTY QZ_FORBIDDEN_LINKS "${target}")
  set_property(GLOBAL PROPERTY "QZ_FORBIDDEN_LINKS_${target}" ${ARGN})
endfunction()

# Appends to `out` every library that `target` links, directly or not; names that are not
# targets (system libraries, flags) are kept as they are.
function(qz_collect_links target out)
  set(seen ${${out}})
  set(pending "${target}")
  while(pending)
    list(POP_FRONT pending item)
    # Private dependencies of static libraries appear as $<LINK_ONLY:name>.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item STREQUAL "" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${item}")
    if(NOT TARGET "${item}")
      continue()
    endif()
    get_target_property(aliased "${item}" ALIASED_TARGET)
    if(aliased)
      list(APPEND pending "${aliased}")
      continue()
    endif()
    get_target_property(type "${item}" TYPE)
    get_target_property(imported "${item}" IMPORTED)
    set(links "")
    if(NOT imported AND NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links "${item}" LINK_LIBRARIES)
    endif()
    get_target_property(interface "${item}" INTERFACE_LINK_LIBRARIES)
    foreach(l IN LISTS links interface)
      if(l AND NOT l MATCHES "-NOTFOUND$")
        list(APPEND pending "${l}")
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(qz_check_forbidden_links)
  get_property(targets GLOBAL PROPERTY QZ_FORBIDDEN_LINKS)
  foreach(target IN LISTS targets)
    get_property(forbidden GLOBAL PROPERTY "QZ_FORBIDDEN_LINKS_${target}")
    set(links "")
    qz_collect_links("${target}" links)
    foreach(lib IN LISTS forbidden)
      if(lib IN_LIST links)
        message(FATAL_ERROR "${target} must not link ${lib}, but its dependencies bring it in")
      endif()
    endforeach()
  endforeach()
endfunction()

# Project helpers: one static library per source folder, one test program per
# library (or a few per subsystem), all registered with ctest.

# Unity builds: the files of a library, and of a test program, are compiled a
# few at a time as one translation unit, so the headers they share (the
# standard library, GoogleTest, the project's own) are parsed, instantiated
# and instrumented once per batch instead of once per file. The batch sizes
# were picked by the CPU time and the two-core wall time of a clean checked
# build; a larger batch saves CPU but leaves cores idle and makes an edit
# recompile more. File-local names must differ between the files of one
# target; a file that cannot take part is left out with
# set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON).
# CMake writes the batch files with absolute paths: ccache still finds them
# from another checkout (CCACHE_BASEDIR, preprocessor mode), only not in its
# faster direct mode.
# Off by default in the fuzz configuration: its targets compile some library
# files again, instrumented, and link the libraries beside them, and a batch
# the linker takes from a library for one of its files would bring a second
# definition of every other file in it.
if(QEL_FUZZ)
  set(qel_unity_default OFF)
else()
  set(qel_unity_default ON)
endif()
option(QEL_UNITY_BUILD "Compile the files of each library and test program in batches" ${qel_unity_default})
set(QEL_LIBRARY_UNITY_BATCH 8 CACHE STRING "Files per unity batch of a library (0: the whole library)")
set(QEL_TEST_UNITY_BATCH 0 CACHE STRING "Files per unity batch of a test program (0: the whole program)")

# qel_unity(<target> <batch size>)
function(qel_unity target batch)
  if(QEL_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                          UNITY_BUILD_BATCH_SIZE ${batch})
    # g++ checks that a class holding a file-local type stays in its main
    # file; in a batch every file but the batch file is an included one.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# qel_library(<name> [DEPS <targets...>] [PUBLIC_LIBS <targets...>])
# Builds every .cc file of the calling folder, and of the sub-folders named in
# SUBDIRS, into the static library qel_<name>. Sub-folders group the files of a
# large package by concept; they stay one library and one namespace.
# Headers are included as "foundation/async/run.h" etc., relative to src/.
function(qel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_LIBS;SUBDIRS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  foreach(dir IN LISTS ARG_SUBDIRS)
    file(GLOB sub_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cc)
    list(APPEND sources ${sub_sources})
  endforeach()
  add_library(qel_${name} STATIC ${sources})
  target_include_directories(qel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qel_${name} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_LIBS})
  qel_unity(qel_${name} ${QEL_LIBRARY_UNITY_BATCH})
endfunction()

# qel_test(<name> [LABELS <unit|integration|e2e> [tsan]] [TIMEOUT <s>] [ENVIRONMENT <VAR=value>]
#          SOURCES <files...> DEPS <targets...>)
# One GoogleTest program; each test case becomes a ctest entry of its own so
# ctest -j runs them in parallel. The label "tsan" adds the program to
# `make tsan`; ENVIRONMENT sets one variable for each of its cases.
function(qel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;ENVIRONMENT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  qel_unity(${name} ${QEL_TEST_UNITY_BATCH})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Every test may run a shell command or a program (support/run_program.h).
  if(TARGET qel_run_program)
    target_link_libraries(${name} PRIVATE qel_run_program)
  endif()
  target_compile_definitions(${name} PRIVATE QEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  include(GoogleTest)
  # The label list must reach set_tests_properties as one value: escape its
  # separators, or every label after the first is taken for a property name.
  # The value is expanded several times on its way (argument parsing, the
  # discovery script's command line, the generated file), each eating one level
  # of escaping; 8 backslashes leave one escaped separator at the end (checked
  # with `ctest -N -L tsan`).
  string(REPLACE ";" [[\\\\\\\\;]] labels "${ARG_LABELS}")
  # Tests are listed when ctest runs, not right after the link: running a
  # program that was just linked races with other build steps that still hold
  # it open ("Text file busy") on a loaded machine.
  set(environment)
  if(ARG_ENVIRONMENT)
    set(environment ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT} ${environment}
                       DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST)
endfunction()

# Project helpers: one static library per source folder, one test program per
# library (or a few per subsystem), all registered with ctest.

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

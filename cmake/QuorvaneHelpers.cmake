# Every target names its sources: a file added to a folder is part of nothing until a list says so.
function(quorvane_require_sources name sources)
  if(NOT sources)
    message(FATAL_ERROR "${name}: name its SOURCES")
  endif()
endfunction()

# quorvane_module(<name> SOURCES <file>... [LIBS ...]): a static library of the named sources of
# the calling directory.
function(quorvane_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  quorvane_require_sources(${name} "${ARG_SOURCES}")
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# quorvane_test(<name> SOURCES <file>... [LIBS ...] [LABELS ...] [ENVIRONMENT VAR=value ...]
# [TIMEOUT s]): one GoogleTest program of the named sources, its cases registered with CTest one
# by one.
function(quorvane_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  quorvane_require_sources(${name} "${ARG_SOURCES}")
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QUORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(properties TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# quorvane_window_test(<name> SOURCES <file>... [LIBS ...] [PROGRAMS target ...] [LABELS ...]
# [TIMEOUT s]): an end-to-end GoogleTest program of the named sources that drives the real
# program in its window through WebKitWebDriver. It exists only in builds with automation; its
# cases run one at a time (one display) and are labelled e2e. Each target named in PROGRAMS
# (quorvane_automation always) is built first and given to the test as QUORVANE_<TARGET>_PROGRAM,
# e.g. QUORVANE_AUTOMATION_PROGRAM.
function(quorvane_window_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;PROGRAMS;LABELS" ${ARGN})
  quorvane_require_sources(${name} "${ARG_SOURCES}")
  if(NOT TARGET quorvane_automation)
    message(STATUS "${name}: needs -DQUORVANE_AUTOMATION=ON")
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quorvane_webdriver ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    QUORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QUORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  foreach(program quorvane_automation ${ARG_PROGRAMS})
    string(TOUPPER "${program}_PROGRAM" definition)
    target_compile_definitions(${name} PRIVATE ${definition}="$<TARGET_FILE:${program}>")
    add_dependencies(${name} ${program})
  endforeach()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS e2e RUN_SERIAL TRUE)
  # Further labels go on the folder's tests: a list does not pass through the discovery script.
  if(ARG_LABELS)
    set_property(DIRECTORY APPEND PROPERTY LABELS ${ARG_LABELS})
  endif()
endfunction()

# Shared helpers for every target of the project.
include(${CMAKE_CURRENT_LIST_DIR}/Version.cmake)

# Windows 7 is the oldest Windows the code runs on (_WIN32_WINNT below: slim reader/writer
# locks, WinHTTP's TLS options), and every PE header says so. The headers carry no time
# stamp, and no build folder's path reaches a binary: two builds of one commit, in any
# two folders, are the same bytes.
add_link_options(-Wl,--major-subsystem-version,6,--minor-subsystem-version,1
                 -Wl,--major-os-version,6,--minor-os-version,1 -Wl,--no-insert-timestamp)
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)

# Our own code builds warning-free.
function(tally_target target)
  target_compile_features(${target} PRIVATE cxx_std_20)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
endfunction()

# The Wine prefix a test runs in is made (the first program run in a prefix makes it: half
# a minute, minutes on a loaded machine) by a test of its own that the test waits for,
# rather than within the time limit of whichever test of the prefix starts first.
#   tally_wine_prefix(test prefix [DISPLAY])
# DISPLAY: the prefix's programs run on a display (tools/with-display, which also gives the
# prefix the Windows fonts).
function(tally_wine_prefix test prefix)
  cmake_parse_arguments(P "DISPLAY" "" "" ${ARGN})
  get_filename_component(name "${prefix}" NAME)
  set(setup make_${name})
  get_property(made GLOBAL PROPERTY TALLY_PREFIX_TESTS)
  if(NOT setup IN_LIST made)
    set_property(GLOBAL APPEND PROPERTY TALLY_PREFIX_TESTS ${setup})
    set(command ${CMAKE_CROSSCOMPILING_EMULATOR} cmd /c exit)
    if(P_DISPLAY)
      list(PREPEND command ${TALLY_ROOT}/tools/with-display)
    endif()
    add_test(NAME ${setup} COMMAND ${command})
    set_tests_properties(${setup} PROPERTIES FIXTURES_SETUP ${setup} TIMEOUT 900
      ENVIRONMENT "TALLY_WINEPREFIX=${prefix}")
  endif()
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED ${setup})
endfunction()

# The prefix that tools/wine-run uses when none is named, and tools/with-display.
set(TALLY_DEFAULT_PREFIX ${TALLY_ROOT}/build/wineprefix)
set(TALLY_DISPLAY_PREFIX ${TALLY_ROOT}/build/wineprefix-gui)

# A GoogleTest executable, run by ctest through the tree's runner (CMAKE_CROSSCOMPILING_EMULATOR:
# tools/wine-run for x86_64, tools/wine-run32 for i686).
#   tally_test(NAME name SOURCES ... [LIBS ...] [DISPLAY] [TLS] [ENV k=v ...] [TIMEOUT s] [COST s] [ARGS ...])
# COST: about how long it runs (seconds, i686 under emulation), for the long ones: a fresh
# tree has no timings yet, and ctest starts the costliest first.
# DISPLAY runs it on its own virtual X display. TLS runs it beside a TLS front
# (tools/with-tls-front) in a Wine prefix of the HTTPS tests' own, where they trust
# their test CA, never beside another TLS test of the same tree.
function(tally_test)
  cmake_parse_arguments(T "DISPLAY;TLS" "NAME;TIMEOUT;COST" "SOURCES;LIBS;ENV;ARGS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  tally_target(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest_main)
  # The header-only helpers of tests/support, for tests that link nothing else of it.
  target_include_directories(${T_NAME} PRIVATE ${TALLY_ROOT}/tests/support)
  if(T_DISPLAY)
    add_test(NAME ${T_NAME} COMMAND ${TALLY_ROOT}/tools/with-display ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${T_NAME}> ${T_ARGS})
  elseif(T_TLS)
    add_test(NAME ${T_NAME} COMMAND ${TALLY_ROOT}/tools/with-tls-front ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${T_NAME}> ${T_ARGS})
    list(APPEND T_ENV TALLY_WINEPREFIX=${TALLY_TLS_PREFIX})
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME} ${T_ARGS})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${T_ENV}")
  if(T_COST)
    set_tests_properties(${T_NAME} PROPERTIES COST ${T_COST})
  endif()
  if(T_TLS)
    # One at a time: each trusts its own test CA in that prefix's root store and takes it
    # out again, and Wine's store, shared through the prefix's registry, loses one
    # process's change to another's made at the same time.
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK ${TALLY_TLS_PREFIX})
  endif()
  set(prefix ${TALLY_DEFAULT_PREFIX})
  if(T_DISPLAY)
    set(prefix ${TALLY_DISPLAY_PREFIX})
  endif()
  foreach(variable IN LISTS T_ENV)
    if(variable MATCHES "^TALLY_WINEPREFIX=(.*)$")
      set(prefix ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(T_DISPLAY)
    tally_wine_prefix(${T_NAME} ${prefix} DISPLAY)
  else()
    tally_wine_prefix(${T_NAME} ${prefix})
  endif()
endfunction()

# The Wine prefix of the tests that trust a test CA: no other test's prefix ever holds it.
set(TALLY_TLS_PREFIX ${CMAKE_BINARY_DIR}/wineprefix-tls)

# The version resource of a shipped file, from the project's one VERSION file.
#   tally_version_resource(target PRODUCT name DESCRIPTION text)
function(tally_version_resource target)
  cmake_parse_arguments(V "" "PRODUCT;DESCRIPTION" "" ${ARGN})
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "EXECUTABLE")
    set(V_TYPE VFT_APP)
    set(V_FILE_NAME ${target}.exe)
  else()
    set(V_TYPE VFT_DLL)
    set(V_FILE_NAME ${target}.dll)
  endif()
  configure_file(${TALLY_ROOT}/cmake/VersionInfo.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.rc @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.version.rc)
endfunction()

# velm_add_gtest(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>] [LABELS <labels...>]
#                [RUN_SERIAL])
#
# One GoogleTest executable, its cases registered with CTest at test time (so a cross build can
# list them through CMAKE_CROSSCOMPILING_EMULATOR). Time-outs are multiplied by
# VELM_TEST_TIMEOUT_SCALE, the same variable the tests read for their own waits.
#
# LABELS: CTest labels for every case. "threads" marks tests that start threads, so that they
# can be run alone, e.g. in the ThreadSanitizer build: `ctest --test-dir build-tsan -L threads`.
#
# RUN_SERIAL: every case runs with no other test beside it (one that changes machine-wide state
# such as the global settings segment, or that loads both cores for a while).
#
# Every test program is started through testing/run-test (VELM_TEST_LAUNCHER, followed by the
# emulator in a cross build): a private /dev/shm and message-queue namespace where the machine
# allows it, and a temporary directory removed whatever way the test ends. A test added with
# add_test() names ${VELM_TEST_LAUNCHER} before its program; a CMake script that installs and runs
# built programs itself (passing them the emulator) starts through ${VELM_TEST_ISOLATION}, the
# same script without the emulator.
#
# In a cross build everything that links velm_test_support is compiled with VELM_TEST_EMULATOR,
# the emulator's command line as one string, so a test that runs a built program can run it
# through the emulator too (velm_test::with_emulator() in test_support.hpp).
include(GoogleTest)

set(VELM_TEST_TIMEOUT_SCALE "$ENV{VELM_TEST_TIMEOUT_SCALE}")
if(NOT VELM_TEST_TIMEOUT_SCALE)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
        set(VELM_TEST_TIMEOUT_SCALE 10)  # emulation runs a good deal slower than native
    else()
        set(VELM_TEST_TIMEOUT_SCALE 1)
    endif()
endif()

set(VELM_TEST_EMULATOR "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " VELM_TEST_EMULATOR)
endif()

set(VELM_TEST_ISOLATION ${PROJECT_SOURCE_DIR}/testing/run-test)
set(VELM_TEST_LAUNCHER ${VELM_TEST_ISOLATION})
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(APPEND VELM_TEST_LAUNCHER ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()

function(velm_add_gtest name)
    cmake_parse_arguments(ARG "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 60)
    endif()
    math(EXPR scaled_timeout "${ARG_TIMEOUT} * ${VELM_TEST_TIMEOUT_SCALE}")
    math(EXPR discovery_timeout "60 * ${VELM_TEST_TIMEOUT_SCALE}")
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} velm_test_support GTest::gtest_main
                                          GTest::gmock)
    # gtest_discover_tests lists and runs the cases through this, natively too.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${VELM_TEST_LAUNCHER})
    set(properties TIMEOUT ${scaled_timeout})
    if(NOT VELM_TEST_TIMEOUT_SCALE EQUAL 1)
        # The waits inside the tests must stretch as far as the CTest time-outs do.
        list(APPEND properties ENVIRONMENT "VELM_TEST_TIMEOUT_SCALE=${VELM_TEST_TIMEOUT_SCALE}")
    endif()
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT ${discovery_timeout}
        PROPERTIES ${properties})
    # The cases exist only once discovery has run at test time, and a list value does not survive
    # gtest_discover_tests' PROPERTIES, so these are set from a file read after its own.
    set(late_properties "")
    if(ARG_LABELS)
        string(APPEND late_properties " LABELS \"${ARG_LABELS}\"")
    endif()
    if(ARG_RUN_SERIAL)
        string(APPEND late_properties " RUN_SERIAL TRUE")
    endif()
    if(late_properties)
        set(late_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
        file(WRITE ${late_file}
             "if(${name}_TESTS)\n"
             "    set_tests_properties(\${${name}_TESTS} PROPERTIES${late_properties})\n"
             "endif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${late_file})
    endif()
endfunction()

# velm_add_gtest(<name> SOURCES <files...> LIBS <targets...> [TIMEOUT <seconds>])
#
# One GoogleTest executable, its cases registered with CTest at test time (so a cross build can
# list them through CMAKE_CROSSCOMPILING_EMULATOR). Time-outs are multiplied by
# VELM_TEST_TIMEOUT_SCALE, the same variable the tests read for their own waits.
include(GoogleTest)

set(VELM_TEST_TIMEOUT_SCALE "$ENV{VELM_TEST_TIMEOUT_SCALE}")
if(NOT VELM_TEST_TIMEOUT_SCALE)
    set(VELM_TEST_TIMEOUT_SCALE 1)
endif()

function(velm_add_gtest name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 60)
    endif()
    math(EXPR scaled_timeout "${ARG_TIMEOUT} * ${VELM_TEST_TIMEOUT_SCALE}")
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} velm_test_support GTest::gtest_main
                                          GTest::gmock)
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT ${scaled_timeout})
endfunction()

# Installs the header-only logging library (component dev) into a throwaway prefix and builds a
# program that logs through it twice, through its CMake package and through pkg-config; both
# must print the line. The README's first logger, built as the README shows, must print its two.
#   cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DCXX_COMPILER= -DGENERATOR= [-DMAKE_PROGRAM=]
#         [-DTOOLCHAIN=] [-DEMULATOR=] [-DSANITIZE=] -DVELM_CMAKE_DIR= -DREADME=
#         -P run_log_consumer.cmake
include(${VELM_CMAKE_DIR}/VelmInstallTest.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
velm_install(${prefix} dev)

velm_configure_consumer(${SOURCE_DIR} ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${VELM_SANITIZE_FLAGS}")

velm_pkg_config(pc_flags velm_log ${prefix})
velm_run(${CXX_COMPILER} -std=c++17 ${VELM_SANITIZE_FLAGS} ${SOURCE_DIR}/main.cpp
    -o ${WORK_DIR}/consumer_pc ${pc_flags})

foreach(program ${WORK_DIR}/build/velm_log_consumer ${WORK_DIR}/consumer_pc)
    velm_run(${EMULATOR} ${program})
    if(NOT VELM_RUN_OUTPUT MATCHES "installed logging library: 1 \\+ 2 = 3")
        message(FATAL_ERROR "${program} did not log its line: ${VELM_RUN_OUTPUT}")
    endif()
endforeach()

include(${VELM_CMAKE_DIR}/VelmReadmeBlocks.cmake)
velm_readme_block(${README} first-logger ${WORK_DIR}/first_logger.cpp)
velm_run(${CXX_COMPILER} -std=c++20 ${VELM_SANITIZE_FLAGS} ${WORK_DIR}/first_logger.cpp
    -o ${WORK_DIR}/first_logger ${pc_flags})
velm_run(${EMULATOR} ${WORK_DIR}/first_logger)
if(NOT VELM_RUN_OUTPUT MATCHES
       "\\[first_logger\\]\\[INFO\\] hello from first_logger\n.*\\[first_logger\\]\\[ERROR\\] 1 \\+ 2 = 3")
    message(FATAL_ERROR "the README's first logger did not log its lines: ${VELM_RUN_OUTPUT}")
endif()

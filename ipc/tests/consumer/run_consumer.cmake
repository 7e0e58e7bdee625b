# Installs libnorv_ipc_svc_shared into a throwaway prefix, builds the consumer host against it
# twice (CMake package and pkg-config) and runs both builds, and the README's first service and
# client built with pkg-config; none of them is given LD_LIBRARY_PATH.
#   cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DC_COMPILER= -DGENERATOR= [-DMAKE_PROGRAM=]
#         [-DTOOLCHAIN=] [-DEMULATOR=] [-DSANITIZE=] -DVELM_CMAKE_DIR= -DREADME= -DREADME_RUNNER=
#         -P run_consumer.cmake
include(${VELM_CMAKE_DIR}/VelmInstallTest.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
velm_install(${prefix} libraries dev)

velm_configure_consumer(${SOURCE_DIR} ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${VELM_SANITIZE_FLAGS}")

velm_pkg_config(pc_flags norv_ipc_svc ${prefix})
velm_pkg_config_rpath(pc_rpath norv_ipc_svc)
velm_run(${C_COMPILER} ${VELM_SANITIZE_FLAGS} ${SOURCE_DIR}/host.c -o ${WORK_DIR}/consumer_pc
    ${pc_flags} ${pc_rpath})

# The README's first service and client, built the way the README shows.
include(${VELM_CMAKE_DIR}/VelmReadmeBlocks.cmake)
foreach(tag first-service first-client)
    string(REPLACE "-" "_" program ${tag})
    velm_readme_block(${README} ${tag} ${WORK_DIR}/${program}.c)
    velm_run(${C_COMPILER} ${VELM_SANITIZE_FLAGS} ${WORK_DIR}/${program}.c
        -o ${WORK_DIR}/${program} ${pc_flags} ${pc_rpath})
endforeach()

# No LD_LIBRARY_PATH: the CMake build carries the prefix's run path by itself, the pkg-config
# builds through -rpath; the installed library finds its facade next to itself.
unset(ENV{LD_LIBRARY_PATH})
velm_run(${EMULATOR} ${WORK_DIR}/build/norv_ipc_consumer)
velm_run(${EMULATOR} ${WORK_DIR}/consumer_pc)
list(JOIN EMULATOR " " emulator_line)
set(ENV{EMULATOR} "${emulator_line}")
velm_run(${README_RUNNER} ${WORK_DIR}/first_service ${WORK_DIR}/first_client)

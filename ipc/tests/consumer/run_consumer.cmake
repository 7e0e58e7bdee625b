# Installs libnorv_ipc_svc_shared into a throwaway prefix, builds the consumer host against it
# twice (CMake package and pkg-config) and runs both builds.
#   cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DC_COMPILER= -DGENERATOR= [-DMAKE_PROGRAM=]
#         [-DTOOLCHAIN=] [-DEMULATOR=] [-DSANITIZE=] -DVELM_CMAKE_DIR= -P run_consumer.cmake
include(${VELM_CMAKE_DIR}/VelmInstallTest.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
velm_install(${prefix} libraries dev)

velm_configure_consumer(${SOURCE_DIR} ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${VELM_SANITIZE_FLAGS}")

velm_pkg_config(pc_flags norv_ipc_svc ${prefix})
velm_run(${C_COMPILER} ${VELM_SANITIZE_FLAGS} ${SOURCE_DIR}/host.c -o ${WORK_DIR}/consumer_pc
    ${pc_flags})

# The installed library finds its facade next to itself; the host is told where both are.
file(GLOB_RECURSE library ${prefix}/*/libnorv_ipc_svc_shared.so.1)
get_filename_component(libdir "${library}" DIRECTORY)
set(ENV{LD_LIBRARY_PATH} ${libdir})
velm_run(${EMULATOR} ${WORK_DIR}/build/norv_ipc_consumer)
velm_run(${EMULATOR} ${WORK_DIR}/consumer_pc)

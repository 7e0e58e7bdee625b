# Installs the provisioner (component runtime), the simulated middleware (simulator) and the tools
# into a throwaway prefix and runs the main job's session from there: the provisioner must find
# the middleware through its relative RUNPATH alone.
#   cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DREADELF= [-DEMULATOR=] -DVELM_CMAKE_DIR=
#         -P run_provisioner_session.cmake
include(${VELM_CMAKE_DIR}/VelmInstallTest.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

# The provisioner alone: the middleware is not part of it (on a hub the maker's takes its place).
velm_install(${prefix} runtime)
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
# Its documentation aside (manual page, copyright, changelog).
list(FILTER installed EXCLUDE REGEX "^share/(man|doc|lintian)/")
if(NOT installed STREQUAL "bin/velmora-zigbee-provisioner")
    message(FATAL_ERROR "component runtime holds more or less than the provisioner: ${installed}")
endif()
velm_run(${READELF} -d ${prefix}/bin/velmora-zigbee-provisioner)
if(NOT VELM_RUN_OUTPUT MATCHES "RUNPATH[^\n]*\\[\\$ORIGIN/\\.\\./lib")
    message(FATAL_ERROR "no relative RUNPATH in the installed provisioner:\n${VELM_RUN_OUTPUT}")
endif()

velm_install(${prefix} simulator tools)
unset(ENV{LD_LIBRARY_PATH})
list(JOIN EMULATOR " " emulator)
set(ENV{EMULATOR} "${emulator}")
velm_run(bash ${SOURCE_DIR}/tools/demo-session.sh ${prefix})
if(NOT VELM_RUN_OUTPUT MATCHES "devices joined: 1 \\(expected 1\\)")
    message(FATAL_ERROR "the session from the install did not provision the device")
endif()

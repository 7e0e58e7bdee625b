# Builds the Debian packages of the build tree with CPack and checks each one's control fields
# (dpkg-deb -I) and files (dpkg-deb -c): names, version, architecture, Depends from the shared
# libraries and between the packages, SONAME links in the library packages.
#   cmake -DBUILD_DIR= -DWORK_DIR= -DLIBDIR= [-DDEB_ARCH=] -DVELM_CMAKE_DIR= -P check_packages.cmake
include(${VELM_CMAKE_DIR}/VelmInstallTest.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
velm_run(cpack -G DEB -B ${WORK_DIR} --config ${BUILD_DIR}/CPackConfig.cmake)

if(NOT DEB_ARCH)
    velm_run(dpkg --print-architecture)
    string(STRIP "${VELM_RUN_OUTPUT}" DEB_ARCH)
endif()
file(STRINGS ${BUILD_DIR}/CPackConfig.cmake prefix_line REGEX "CPACK_PACKAGING_INSTALL_PREFIX ")
string(REGEX REPLACE ".*PREFIX \"([^\"]*)\".*" "\\1" prefix "${prefix_line}")
set(lib .${prefix}/${LIBDIR})
set(version 1.0.0-1)

# check(<package> FIELDS <regex>... FILES <path or "path -> target">... ABSENT <regex>...)
function(check package)
    cmake_parse_arguments(ARG "" "" "FIELDS;FILES;ABSENT" ${ARGN})
    set(deb ${WORK_DIR}/${package}_${version}_${DEB_ARCH}.deb)
    if(NOT EXISTS ${deb})
        file(GLOB made ${WORK_DIR}/*.deb)
        message(FATAL_ERROR "no ${deb}; made: ${made}")
    endif()
    velm_run(dpkg-deb -I ${deb})
    set(info "${VELM_RUN_OUTPUT}")
    foreach(field "Package: ${package}\n" "Version: ${version}\n" "Architecture: ${DEB_ARCH}\n"
                  "Maintainer: [^\n]+<" ${ARG_FIELDS})
        if(NOT info MATCHES "${field}")
            message(FATAL_ERROR "${package}: no field matching '${field}' in\n${info}")
        endif()
    endforeach()
    velm_run(dpkg-deb -c ${deb})
    set(listing "${VELM_RUN_OUTPUT}")
    foreach(file IN LISTS ARG_FILES)
        string(REGEX REPLACE "([][+.*()^$])" "\\\\\\1" pattern "${file}")
        if(NOT listing MATCHES " ${pattern}\n")
            message(FATAL_ERROR "${package}: no '${file}' in\n${listing}")
        endif()
    endforeach()
    foreach(pattern IN LISTS ARG_ABSENT)
        if(listing MATCHES "${pattern}")
            message(FATAL_ERROR "${package}: holds what it must not ('${pattern}'):\n${listing}")
        endif()
    endforeach()
endfunction()

check(libnorv-ipc-svc1
    FIELDS "Section: libs" "Depends: [^\n]*libc6 \\(>= " "Depends: [^\n]*libnng1 \\(>= "
           "Depends: [^\n]*libstdc\\+\\+6 \\(>= " " shlibs +\n"
    FILES "${lib}/libnorv_ipc_svc_shared.so.1.0.0"
          "${lib}/libnorv_ipc_svc_shared.so.1 -> libnorv_ipc_svc_shared.so.1.0.0"
          "${lib}/libnorv_log_c.so.1.0.0"
          "${lib}/libnorv_log_c.so.1 -> libnorv_log_c.so.1.0.0"
    ABSENT "\\.so -> " "/include/" "/bin/")
check(libvelmora-dev
    FIELDS "Section: libdevel" "Depends: [^\n]*libnorv-ipc-svc1 \\(= 1\\.0\\.0"
           "Depends: [^\n]*libfmt-dev" "Depends: [^\n]*libnng-dev"
    FILES ".${prefix}/include/norv/velm_ipc_svc.h"
          ".${prefix}/include/norv/velm_ipc_client.h"
          ".${prefix}/include/norv/velm_ipc_client.hpp"
          ".${prefix}/include/norv/velm_status.h"
          ".${prefix}/include/norv/log/c_wrapper/velm_log_c_wrapper.h"
          ".${prefix}/include/velm/log/velm_log.hpp"
          ".${prefix}/include/velm/log/sinks/velm_log_console_sink.hpp"
          "${lib}/libnorv_ipc_svc_shared.so -> libnorv_ipc_svc_shared.so.1"
          "${lib}/libnorv_log_c.so -> libnorv_log_c.so.1"
          "${lib}/cmake/norv_ipc_svc/norv_ipc_svcConfig.cmake"
          "${lib}/cmake/norv_ipc_svc/NorvIpcSvcTargets.cmake"
          "${lib}/cmake/velm_log/velm_logConfig.cmake"
          "${lib}/cmake/velm_log/VelmLogTargets.cmake"
          "${lib}/pkgconfig/norv_ipc_svc.pc"
          "${lib}/pkgconfig/norv_log_c.pc"
          "${lib}/pkgconfig/velm_log.pc"
    ABSENT "\\.so\\.1\\.0\\.0\n" "/bin/" "include/velm/log/c_wrapper")
check(velmora-tools
    FIELDS "Section: utils" "Depends: [^\n]*libnorv-ipc-svc1 \\(= 1\\.0\\.0"
           "Depends: [^\n]*libnng1 \\(>= " "Depends: [^\n]*libc6 \\(>= "
    FILES ".${prefix}/bin/velm-logd" ".${prefix}/bin/velm-logcfg" ".${prefix}/bin/norv-ipc"
          ".${prefix}/bin/norv-ipc-example-service"
    ABSENT "\\.so" "/include/")
check(velmora-zigbee-provisioner
    FIELDS "Depends: [^\n]*libquil-zigbee-client1" "Depends: [^\n]*libstdc\\+\\+6 \\(>= "
    FILES ".${prefix}/bin/velmora-zigbee-provisioner"
    ABSENT "\\.so" "/include/")
check(libquil-zigbee-client1-sim
    FIELDS "Section: libs" "Provides: libquil-zigbee-client1" "Depends: [^\n]*libc6 \\(>= "
           " shlibs +\n"
    FILES "${lib}/libquil_zigbee_client.so.1.0.0"
          "${lib}/libquil_zigbee_client.so.1 -> libquil_zigbee_client.so.1.0.0"
    ABSENT "\\.so -> " "/include/" "/bin/")

file(GLOB made RELATIVE ${WORK_DIR} ${WORK_DIR}/*.deb)
list(LENGTH made count)
if(NOT count EQUAL 5)
    message(FATAL_ERROR "expected five packages, made: ${made}")
endif()

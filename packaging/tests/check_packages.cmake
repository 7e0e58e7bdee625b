# Builds the Debian packages of the build tree with CPack and checks each one's control fields
# (dpkg-deb -I) and files (dpkg-deb -c): names, version, architecture, Depends from the shared
# libraries and between the packages, SONAME links in the library packages, each package's
# copyright, changelog and manual pages, the -dbgsym packages. Then, in Debian's layout (prefix
# /usr), lintian on every package; gdb reading the stripped provisioner with its -dbgsym package;
# systemd-analyze on the log tools' units (skipped where systemd-analyze is missing).
#   cmake -DBUILD_DIR= -DWORK_DIR= -DLIBDIR= [-DDEB_ARCH=] [-DCROSS=ON] -DVELM_CMAKE_DIR=
#         -P check_packages.cmake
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
# The system configuration folder: /etc for the prefix /usr, as GNUInstallDirs has it.
if(prefix STREQUAL "/usr")
    set(sysconf ./etc)
else()
    set(sysconf .${prefix}/etc)
endif()

# check(<package> FIELDS <regex>... NOT_FIELDS <regex>... FILES <path or "path -> target">...
#       ABSENT <regex>...): every package also holds its copyright file and Debian changelog.
function(check package)
    cmake_parse_arguments(ARG "" "" "FIELDS;NOT_FIELDS;FILES;ABSENT" ${ARGN})
    list(APPEND ARG_FILES ".${prefix}/share/doc/${package}/copyright"
                          ".${prefix}/share/doc/${package}/changelog.Debian.gz")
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
    foreach(field IN LISTS ARG_NOT_FIELDS)
        if(info MATCHES "${field}")
            message(FATAL_ERROR "${package}: a field matching '${field}' in\n${info}")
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
           "Depends: [^\n]*libstdc\\+\\+6 \\(>= " " shlibs +\n" " triggers +\n"
    NOT_FIELDS " postinst " " postrm "
    FILES "${lib}/libnorv_ipc_svc_shared.so.1.0.0"
          "${lib}/libnorv_ipc_svc_shared.so.1 -> libnorv_ipc_svc_shared.so.1.0.0"
          "${lib}/libnorv_log_c.so.1.0.0"
          "${lib}/libnorv_log_c.so.1 -> libnorv_log_c.so.1.0.0"
          ".${prefix}/lib/modules-load.d/norv-ipc-svc.conf"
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
           "Depends: [^\n]*libc6 \\(>= "
           "Depends: [^\n]*adduser" " postinst +#!/bin/sh" " prerm +#!/bin/sh" " postrm +#!/bin/sh"
           " conffiles +\n"
    FILES ".${prefix}/bin/velm-logd" ".${prefix}/bin/velm-logcfg" ".${prefix}/bin/norv-ipc"
          ".${prefix}/bin/norv-ipc-example-service"
          ".${prefix}/share/man/man8/velm-logd.8.gz" ".${prefix}/share/man/man1/velm-logcfg.1.gz"
          ".${prefix}/share/man/man1/norv-ipc.1.gz"
          ".${prefix}/share/man/man1/norv-ipc-example-service.1.gz"
          ".${prefix}/lib/systemd/system/velm-logd.service"
          ".${prefix}/lib/systemd/system/velm-log-settings.service" "${sysconf}/default/velm-log"
    ABSENT "\\.so" "/include/")
check(velmora-zigbee-provisioner
    FIELDS "Depends: [^\n]*libquil-zigbee-client1" "Depends: [^\n]*libstdc\\+\\+6 \\(>= "
    FILES ".${prefix}/bin/velmora-zigbee-provisioner"
          ".${prefix}/share/man/man1/velmora-zigbee-provisioner.1.gz"
    ABSENT "\\.so" "/include/")
check(libquil-zigbee-client1-sim
    FIELDS "Section: libs" "Provides: libquil-zigbee-client1" "Depends: [^\n]*libc6 \\(>= "
           " shlibs +\n" " triggers +\n"
    NOT_FIELDS " postinst " " postrm "
    FILES "${lib}/libquil_zigbee_client.so.1.0.0"
          "${lib}/libquil_zigbee_client.so.1 -> libquil_zigbee_client.so.1.0.0"
    ABSENT "\\.so -> " "/include/" "/bin/")

file(GLOB made RELATIVE ${WORK_DIR} ${WORK_DIR}/*.deb)
list(LENGTH made count)
if(NOT count EQUAL 5)
    message(FATAL_ERROR "expected five packages, made: ${made}")
endif()

# Debug symbols: a -dbgsym package for each package with binaries, the files by Build-ID.
foreach(package libnorv-ipc-svc1 velmora-tools velmora-zigbee-provisioner
                libquil-zigbee-client1-sim)
    set(ddeb ${WORK_DIR}/${package}-dbgsym_${version}_${DEB_ARCH}.ddeb)
    if(NOT EXISTS ${ddeb})
        message(FATAL_ERROR "no ${ddeb}")
    endif()
    velm_run(dpkg-deb -I ${ddeb})
    if(NOT VELM_RUN_OUTPUT MATCHES "Depends: ${package} \\(= ${version}\\)")
        message(FATAL_ERROR "${package}-dbgsym does not depend on its package:\n${VELM_RUN_OUTPUT}")
    endif()
    velm_run(dpkg-deb -c ${ddeb})
    if(NOT VELM_RUN_OUTPUT MATCHES " \\./usr/lib/debug/\\.build-id/[0-9a-f][0-9a-f]/[0-9a-f]+\\.debug\n")
        message(FATAL_ERROR "${package}-dbgsym holds no Build-ID debug file:\n${VELM_RUN_OUTPUT}")
    endif()
endforeach()
file(GLOB made RELATIVE ${WORK_DIR} ${WORK_DIR}/*.ddeb)
list(LENGTH made count)
if(NOT count EQUAL 4)
    message(FATAL_ERROR "expected four -dbgsym packages, made: ${made}")
endif()

# The stripped provisioner knows no function; with its -dbgsym package beside it, gdb names the
# function and source line (as it would reading a core file from a hub).
set(root ${WORK_DIR}/root)
foreach(deb velmora-zigbee-provisioner_${version}_${DEB_ARCH}.deb
            velmora-zigbee-provisioner-dbgsym_${version}_${DEB_ARCH}.ddeb
            velmora-tools_${version}_${DEB_ARCH}.deb libnorv-ipc-svc1_${version}_${DEB_ARCH}.deb)
    velm_run(dpkg-deb -x ${WORK_DIR}/${deb} ${root})
endforeach()
set(gdb gdb)
if(CROSS)
    set(gdb gdb-multiarch)  # the host's gdb reads only the host's machine code
endif()
set(provisioner ${root}${prefix}/bin/velmora-zigbee-provisioner)
execute_process(COMMAND ${gdb} -batch -nx -ex "info line ValidateArguments" ${provisioner}
    OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(VELM_RUN_OUTPUT "${out}${err}")
if(NOT VELM_RUN_OUTPUT MATCHES "Function \"ValidateArguments\" not defined")
    message(FATAL_ERROR "the packaged provisioner is not stripped:\n${VELM_RUN_OUTPUT}")
endif()
velm_run(${gdb} -batch -nx -iex "set debug-file-directory ${root}/usr/lib/debug"
         -ex "info line ValidateArguments" ${provisioner})
if(NOT VELM_RUN_OUTPUT MATCHES "Line [0-9]+ of \"[^\"]*velm_cli\\.cpp\" starts at address [^<]*<[^>]*ValidateArguments")
    message(FATAL_ERROR "gdb found no function and line with the -dbgsym package:\n${VELM_RUN_OUTPUT}")
endif()
string(REGEX MATCH "Line [0-9]+ of \"[^\"]*\"" line "${VELM_RUN_OUTPUT}")
message(STATUS "gdb with velmora-zigbee-provisioner-dbgsym: ValidateArguments is at ${line}")

if(NOT prefix STREQUAL "/usr")
    message(STATUS "lintian and systemd-analyze skipped: packages for the prefix ${prefix} are not "
                   "in Debian's layout (configure with -DCMAKE_INSTALL_PREFIX=/usr)")
    return()
endif()

# lintian: no error and no warning on any package (an override in the package says why a tag
# stays). Its informational tags are printed, not failed on.
file(GLOB packages ${WORK_DIR}/*.deb ${WORK_DIR}/*.ddeb)
execute_process(COMMAND lintian --fail-on error,warning --tag-display-limit 0 ${packages}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "lintian on ${DEB_ARCH}: ${out}")
if(NOT rc EQUAL 0 OR out MATCHES "(^|\n)[EW]: ")
    message(FATAL_ERROR "lintian (exit ${rc}) finds errors or warnings:\n${out}${err}")
endif()

# The units of velmora-tools in a root holding it (and what its programs link) beside the host's
# systemd units: both verify, man pages included, and the log daemon's exposure stays at 3.0 or
# below (systemd-analyze security, 0 = fully confined, 10 = not at all).
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(NOT SYSTEMD_ANALYZE)
    message(STATUS "systemd-analyze skipped: not installed (Debian package systemd)")
    return()
endif()
foreach(dir /usr/lib/systemd/system /lib/systemd/system)
    if(EXISTS ${dir}/sysinit.target)
        file(MAKE_DIRECTORY ${root}/usr/lib/systemd/system)
        velm_run(cp -a ${dir}/. ${root}/usr/lib/systemd/system/)
        break()
    endif()
endforeach()
set(units /usr/lib/systemd/system/velm-logd.service /usr/lib/systemd/system/velm-log-settings.service)
velm_run(${CMAKE_COMMAND} -E env MANPATH=${root}/usr/share/man
         ${SYSTEMD_ANALYZE} verify --root=${root} ${units})
if(VELM_RUN_OUTPUT MATCHES "[a-z]")
    message(FATAL_ERROR "systemd-analyze verify complains:\n${VELM_RUN_OUTPUT}")
endif()
velm_run(${SYSTEMD_ANALYZE} security --offline=true --root=${root}
         /usr/lib/systemd/system/velm-logd.service)
if(NOT VELM_RUN_OUTPUT MATCHES "Overall exposure level for velm-logd.service: ([0-9.]+)")
    message(FATAL_ERROR "no exposure level in:\n${VELM_RUN_OUTPUT}")
endif()
set(exposure ${CMAKE_MATCH_1})
message(STATUS "systemd-analyze security velm-logd.service: exposure ${exposure}")
if(exposure GREATER 3.0)
    message(FATAL_ERROR "velm-logd.service is exposed at ${exposure} (at most 3.0):\n${VELM_RUN_OUTPUT}")
endif()

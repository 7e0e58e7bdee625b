# Debian packages with CPack, one per install component (cmake/VelmInstall.cmake):
#   cpack -G DEB --config <build>/CPackConfig.cmake     (./dev package [--target aarch64])
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for packages in Debian's layout (multiarch libdir).
# Depends: from the shared libraries the files link (dpkg-shlibdeps) and from the components'
# dependencies on each other.
# As Debian's own packages (lintian reports nothing; packaging/tests/check_packages.cmake): each
# holds its copyright file and Debian changelog, binaries stripped with their debug information in
# a Build-ID based -dbgsym package (.ddeb) beside it, shared libraries registered through the
# ldconfig trigger, manual pages (man/), the log tools' systemd units with maintainer scripts.
# Control files, copyright, changelog and lintian overrides: packaging/debian/; units: packaging/systemd/.
if(NOT PROJECT_IS_TOP_LEVEL)
    return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "Velmora hub team <hub-team@velmora.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL libraries dev tools runtime simulator)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Unstripped files are stripped into <package>-dbgsym_<version>_<arch>.ddeb, under
# /usr/lib/debug/.build-id/. With the target's binutils, also when cross-compiling.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# A shlibs file in each library package, so that packages built against ours get their Depends.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Our own libraries, which no installed package provides yet: dpkg-shlibdeps looks here for
# them and leaves them out of Depends (the component dependencies below name their packages).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/ipc
    ${PROJECT_BINARY_DIR}/log/c_wrapper
    ${PROJECT_BINARY_DIR}/zigbee_provisioner/external/quilzigbee)

if(CMAKE_CROSSCOMPILING)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
        set(VELM_DEB_ARCH arm64)
    else()
        set(VELM_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
    endif()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VELM_DEB_ARCH})
    # dpkg-shlibdeps reads the target's libraries (the multiarch copies of `./dev setup --target
    # aarch64`) with the target's objdump when told the host architecture of the packages.
    file(WRITE ${PROJECT_BINARY_DIR}/VelmCPackEnv.cmake
         "set(ENV{DEB_HOST_ARCH} ${VELM_DEB_ARCH})\n")
    set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/VelmCPackEnv.cmake)
endif()

# One package per component, Debian-style names: a library package named after its SONAME.
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_NAME libnorv-ipc-svc1)
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelmora-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# Headers only, so no shared-library dependency shows these: the installed headers include them.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libfmt-dev, libnng-dev")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME velmora-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME velmora-zigbee-provisioner)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
# The middleware client by its SONAME's package name: the simulator provides it on a PC, the
# maker's package on a hub.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libquil-zigbee-client1")
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME libquil-zigbee-client1-sim)
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_PROVIDES "libquil-zigbee-client1")
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_CONFLICTS "libquil-zigbee-client1")

# The synopsis (under 80 characters, not naming the package) and a sentence or two of what each
# package is for, as `apt show` prints them.
set(CPACK_DEBIAN_LIBRARIES_DESCRIPTION "IPC service library on NNG, with its C logging facade
The shared libraries a Velmora hub service links to answer commands and publish
events over NNG (libnorv_ipc_svc_shared.so.1), and the C interface of the
logging library it logs through (libnorv_log_c.so.1).")
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files of the Velmora hub's IPC and logging libraries
Headers, CMake packages, pkg-config files and library links for building
services against the IPC service library and its C logging facade, and the
header-only C++ logging library.")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "log daemon, log settings and IPC tools of the Velmora hub
velm-logd receives the services' log records and velm-logcfg sets the levels
they log at; systemd units start both at boot. norv-ipc calls IPC services and
listens to their events, norv-ipc-example-service is a small service to try.")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Zigbee device provisioning for the Velmora hub
Hands the install codes of new devices to the hub's Zigbee radio and opens the
network for them (zero-touch) or for ordinary joining, or makes a node leave.
It needs the hub maker's Zigbee middleware client (libquil-zigbee-client1).")
set(CPACK_DEBIAN_SIMULATOR_DESCRIPTION "simulated Zigbee middleware client for development machines
Stands in for the hub maker's libquil_zigbee_client.so.1 on a PC: the network
is kept in a state file, the devices in radio range are read from a file. It
is not the hub's middleware.")

# Shared libraries reach ld.so.cache through the ldconfig trigger. CPack writes postinst and
# postrm scripts calling ldconfig into such packages and has no switch against it: the script run
# after the build takes those two out again (packaging/debian/finish_packages.cmake, which also
# completes the -dbgsym packages).
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/shlibs/triggers)
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/shlibs/triggers)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/finish_packages.cmake)

# velmora-tools: the log daemon's user and the units (maintainer scripts as dh_installsystemd
# writes them), and its defaults file, which dpkg keeps as the admin changed it.
set(VELM_LOG_DEFAULTS ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/velm-log)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/velmora-tools/conffiles.in
    ${PROJECT_BINARY_DIR}/packaging/velmora-tools/conffiles @ONLY)
set(CPACK_DEBIAN_TOOLS_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/velmora-tools/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/velmora-tools/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/velmora-tools/postrm
    ${PROJECT_BINARY_DIR}/packaging/velmora-tools/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "adduser")

include(CPack)

cpack_add_component(libraries DISPLAY_NAME "IPC service library")
cpack_add_component(dev DISPLAY_NAME "Development files" DEPENDS libraries)
cpack_add_component(tools DISPLAY_NAME "Tools" DEPENDS libraries)
cpack_add_component(runtime DISPLAY_NAME "Zigbee provisioner")
cpack_add_component(simulator DISPLAY_NAME "Simulated Zigbee middleware")

# In every package: its copyright file (machine-readable) and the Debian changelog, gzipped the
# way Debian does (-9n: the same text always gives the same bytes).
set(VELM_DEB_VERSION ${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
    ${PROJECT_BINARY_DIR}/packaging/changelog.Debian @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
    COMMAND sh -c "gzip -9nc \"$1\" >\"$2\"" sh ${PROJECT_BINARY_DIR}/packaging/changelog.Debian
            ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
    DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian
    VERBATIM)
add_custom_target(velm_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
    string(TOUPPER ${component} upper)
    set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
                  ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
    # Lintian's overrides, each under the line that says why the tag is right for this package.
    set(overrides "# Not an upload to Debian's archive: no bug asks for the package to close.\n")
    string(APPEND overrides "${package}: initial-upload-closes-no-bugs\n")
    if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/debian/${package}.lintian-overrides)
        file(READ ${PROJECT_SOURCE_DIR}/packaging/debian/${package}.lintian-overrides own)
        string(APPEND overrides "${own}")
    endif()
    file(WRITE ${PROJECT_BINARY_DIR}/packaging/lintian/${package} "${overrides}")
    install(FILES ${PROJECT_BINARY_DIR}/packaging/lintian/${package}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
endforeach()

# The log tools' units and their defaults file. The units name the installed programs and the
# defaults file by their full paths; the defaults file goes to the system configuration folder
# (/etc for the prefix /usr) as a path relative to the prefix, so that an install into another
# prefix keeps it beside its programs.
set(VELM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
foreach(unit velm-logd.service velm-log-settings.service)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/${unit}.in
        ${PROJECT_BINARY_DIR}/packaging/systemd/${unit} @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/systemd/${unit}
        DESTINATION lib/systemd/system COMPONENT tools)
endforeach()
# The kernel modules the IPC library's listener watch reads the socket table with, loaded at boot
# by systemd-modules-load.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/norv-ipc-svc.modules-load
    DESTINATION lib/modules-load.d RENAME norv-ipc-svc.conf COMPONENT libraries)
file(RELATIVE_PATH _velm_defaults_dir ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/velm-log.default
    DESTINATION ${_velm_defaults_dir} RENAME velm-log COMPONENT tools)

# Debian packages with CPack, one per install component (cmake/VelmInstall.cmake):
#   cpack -G DEB --config <build>/CPackConfig.cmake     (./dev package [--target aarch64])
# Configure with -DCMAKE_INSTALL_PREFIX=/usr for packages in Debian's layout (multiarch libdir).
# Depends: from the shared libraries the files link (dpkg-shlibdeps) and from the components'
# dependencies on each other.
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

include(CPack)

cpack_add_component(libraries DISPLAY_NAME "IPC service library"
    DESCRIPTION "Shared libraries libnorv_ipc_svc_shared (IPC service library on NNG) and \
libnorv_log_c (C logging facade).")
cpack_add_component(dev DISPLAY_NAME "Development files" DEPENDS libraries
    DESCRIPTION "Headers, CMake packages and pkg-config files of the IPC service library, its C \
logging facade and the header-only logging library.")
cpack_add_component(tools DISPLAY_NAME "Tools" DEPENDS libraries
    DESCRIPTION "velm-logd and velm-logcfg (log daemon and settings stand-ins), the norv-ipc \
client and an example IPC host service.")
cpack_add_component(runtime DISPLAY_NAME "Zigbee provisioner"
    DESCRIPTION "velmora-zigbee-provisioner: provisions Zigbee devices through the hub's \
middleware client.")
cpack_add_component(simulator DISPLAY_NAME "Simulated Zigbee middleware"
    DESCRIPTION "libquil_zigbee_client simulated on a PC: a network kept in a state file, \
devices in range from a file. Not the hub's middleware.")

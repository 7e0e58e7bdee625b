# Install rules of libnorv_ipc_svc_shared: the library with the logging facade it links (component
# libraries); public headers, name links, a pkg-config file and a CMake package config
# (norv_ipc_svc, targets norv::norv_ipc_svc_shared and norv::norv_log_c) for component dev.
include(CMakePackageConfigHelpers)

set(NORV_IPC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/norv)
set(NORV_IPC_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/norv_ipc_svc)

install(TARGETS norv_ipc_svc_shared norv_log_c
    EXPORT NorvIpcSvcTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libraries NAMELINK_COMPONENT dev)
install(FILES ${NORV_IPC_PUBLIC_HEADERS} ${PROJECT_SOURCE_DIR}/include/velm_status.h
    DESTINATION ${NORV_IPC_INCLUDEDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/log/include/log/c_wrapper/velm_log_c_wrapper.h
    DESTINATION ${NORV_IPC_INCLUDEDIR}/log/c_wrapper COMPONENT dev)
install(EXPORT NorvIpcSvcTargets
    NAMESPACE norv::
    DESTINATION ${NORV_IPC_CMAKEDIR}
    COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/norv_ipc_svcConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/norv_ipc_svcConfig.cmake
    INSTALL_DESTINATION ${NORV_IPC_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/norv_ipc_svcConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/norv_ipc_svcConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/norv_ipc_svcConfigVersion.cmake
    DESTINATION ${NORV_IPC_CMAKEDIR} COMPONENT dev)

velm_install_pkgconfig(${CMAKE_CURRENT_LIST_DIR}/norv_ipc_svc.pc.in norv_ipc_svc)

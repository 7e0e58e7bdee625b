# Install rules of the header-only logging library (component dev): its headers under
# include/velm, a CMake package (velm_log, target velm::log) and a pkg-config file (velm_log).
# The C facade's header is installed with the IPC library, which is where it is used.
include(CMakePackageConfigHelpers)

set(VELM_LOG_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/velm_log)

install(DIRECTORY include/log DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velm COMPONENT dev
    PATTERN c_wrapper EXCLUDE)
install(TARGETS velm_log EXPORT VelmLogTargets)
install(EXPORT VelmLogTargets NAMESPACE velm:: DESTINATION ${VELM_LOG_CMAKEDIR} COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/velm_logConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/velm_logConfig.cmake
    INSTALL_DESTINATION ${VELM_LOG_CMAKEDIR})
# Header-only: any architecture may use it.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/velm_logConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velm_logConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/velm_logConfigVersion.cmake
    DESTINATION ${VELM_LOG_CMAKEDIR} COMPONENT dev)

velm_install_pkgconfig(${CMAKE_CURRENT_LIST_DIR}/velm_log.pc.in velm_log)

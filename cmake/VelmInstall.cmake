# What every install rule of the tree shares. Components: libraries (the shared libraries),
# dev (headers, CMake packages, pkg-config files, library name links), runtime (the provisioner),
# simulator (the simulated middleware client), tools (log daemon and settings stand-ins, IPC
# client, example service). cmake/VelmPackaging.cmake makes one Debian package of each.

# Installed programs find this tree's shared libraries relative to themselves, so that an install
# under any prefix (or a package's) runs as it is.
file(RELATIVE_PATH _velm_bin_to_lib /p/${CMAKE_INSTALL_BINDIR} /p/${CMAKE_INSTALL_LIBDIR})
set(VELM_INSTALL_RPATH "$ORIGIN/${_velm_bin_to_lib}")

# pkg-config files find the prefix from their own place: an install moved elsewhere still works.
file(RELATIVE_PATH _velm_pc_to_prefix /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
string(REGEX REPLACE "/$" "" _velm_pc_to_prefix "${_velm_pc_to_prefix}")
set(VELM_PC_PREFIX "\${pcfiledir}/${_velm_pc_to_prefix}")

# velm_install_pkgconfig(<template> <name>): <name>.pc from the template (@VELM_PC_PREFIX@ for
# the prefix), installed with the dev component.
function(velm_install_pkgconfig template name)
    configure_file(${template} ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()

# Shared by the install tests (cmake -P scripts): running a step, installing components into a
# throwaway prefix, configuring a consumer project with the generator of the build under test.
#   Expects BUILD_DIR, and for velm_configure_consumer GENERATOR, MAKE_PROGRAM, [TOOLCHAIN].
#   SANITIZE (the build's VELM_SANITIZE): consumers are built with it too, as VELM_SANITIZE_FLAGS.

set(VELM_SANITIZE_FLAGS "")
if(SANITIZE)
    set(VELM_SANITIZE_FLAGS "-fsanitize=${SANITIZE}")
endif()

# velm_run(<command...>): run it; any failure stops the test with the command and its output.
function(velm_run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "Failed (${rc}): ${ARGN}\n${out}\n${err}")
    endif()
    message(STATUS "${out}")
    set(VELM_RUN_OUTPUT "${out}${err}" PARENT_SCOPE)
endfunction()

# velm_install(<prefix> <component...>): those components of BUILD_DIR, into the prefix.
function(velm_install prefix)
    foreach(component IN LISTS ARGN)
        velm_run(${CMAKE_COMMAND} --install ${BUILD_DIR} --component ${component}
                 --prefix ${prefix})
    endforeach()
endfunction()

# velm_configure_consumer(<source> <binary> <args...>): configure with the same generator and
# build program as the build under test (a fresh machine may have no other), then build.
function(velm_configure_consumer source binary)
    set(args -S ${source} -B ${binary} -G "${GENERATOR}" ${ARGN})
    if(MAKE_PROGRAM)
        list(APPEND args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
    endif()
    if(TOOLCHAIN)
        list(APPEND args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
    endif()
    velm_run(${CMAKE_COMMAND} ${args})
    velm_run(${CMAKE_COMMAND} --build ${binary})
endfunction()

# velm_pkg_config(<var> <module> <prefix>): the flags of the installed module, found through the
# pkg-config folder under the prefix only.
function(velm_pkg_config var module prefix)
    file(GLOB_RECURSE pc_file ${prefix}/*/${module}.pc)
    get_filename_component(pc_dir "${pc_file}" DIRECTORY)
    set(ENV{PKG_CONFIG_PATH} ${pc_dir})
    execute_process(COMMAND pkg-config --cflags --libs ${module}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "pkg-config does not know ${module} (looked in ${pc_dir})")
    endif()
    # Relocatable: every path it gives is inside the prefix.
    string(REGEX MATCHALL "-[IL][^ ]+" paths "${flags}")
    foreach(path IN LISTS paths)
        string(SUBSTRING "${path}" 2 -1 dir)
        get_filename_component(dir "${dir}" REALPATH)
        get_filename_component(real_prefix "${prefix}" REALPATH)
        string(FIND "${dir}" "${real_prefix}/" at)
        if(NOT at EQUAL 0 AND NOT dir MATCHES "^/usr/include")
            message(FATAL_ERROR "${module}.pc points outside ${prefix}: ${path}")
        endif()
    endforeach()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(${var} ${flags} PARENT_SCOPE)
endfunction()

# velm_pkg_config_rpath(<var> <module>): the linker flag that lets a program find the module's
# library directory at run time, as the README tells pkg-config users (call velm_pkg_config first:
# it points pkg-config at the prefix).
function(velm_pkg_config_rpath var module)
    execute_process(COMMAND pkg-config --variable=libdir ${module}
        OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR libdir STREQUAL "")
        message(FATAL_ERROR "pkg-config gives no libdir for ${module}")
    endif()
    set(${var} "-Wl,-rpath,${libdir}" PARENT_SCOPE)
endfunction()

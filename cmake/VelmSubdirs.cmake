# velm_add_subdirectories(<dir>...): add_subdirectory for each listed folder. A folder missing from
# the checkout is an error here, not a part of the build left out without a word.
macro(velm_add_subdirectories)
    foreach(_velm_dir ${ARGN})
        if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_velm_dir}/CMakeLists.txt)
            message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${_velm_dir} is missing")
        endif()
        add_subdirectory(${_velm_dir})
    endforeach()
endmacro()

# velm_add_subdirectories(<dir>...): add each listed sub-project that exists in this checkout.
macro(velm_add_subdirectories)
    foreach(_velm_dir ${ARGN})
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_velm_dir}/CMakeLists.txt)
            add_subdirectory(${_velm_dir})
        endif()
    endforeach()
endmacro()

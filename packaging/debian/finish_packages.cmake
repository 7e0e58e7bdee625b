# Run by CPack after it built the packages (CPACK_POST_BUILD_SCRIPTS); finishes what CPack's DEB
# generator leaves short of Debian's rules, each package rebuilt from its own files:
# - a package that registers its shared libraries through the ldconfig trigger loses the postinst
#   and postrm CPack wrote only to call ldconfig (any other maintainer script stays);
# - a -dbgsym package (.ddeb) gets md5sums of its own files (CPack lists them by build-tree
#   paths), debug files readable but not executable, and its documentation folder as Debian's
#   debug packages have it: a link to the one of the package it belongs to.

# rebuild(<tree> <package file>)
function(rebuild tree deb)
    execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build ${tree} ${deb}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "dpkg-deb --build ${deb}: ${out}${err}")
    endif()
endfunction()

# unpack(<package file> <tree>)
function(unpack deb tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb -R ${deb} ${tree} RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "dpkg-deb -R ${deb}: ${err}")
    endif()
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
    if(NOT deb MATCHES "^(.*)/([^_/]+)_([^_/]+_[^_/]+)\\.deb$")
        continue()
    endif()
    set(package ${CMAKE_MATCH_2})
    set(ddeb ${CMAKE_MATCH_1}/${CMAKE_MATCH_2}-dbgsym_${CMAKE_MATCH_3}.ddeb)

    set(tree ${deb}.tree)
    unpack(${deb} ${tree})
    set(triggers "")
    if(EXISTS ${tree}/DEBIAN/triggers)
        file(READ ${tree}/DEBIAN/triggers triggers)
    endif()
    set(changed FALSE)
    if(triggers MATCHES "(^|\n)activate-noawait ldconfig")
        foreach(script postinst postrm)
            if(EXISTS ${tree}/DEBIAN/${script})
                file(READ ${tree}/DEBIAN/${script} text)
                # Only CPack's own: the shell line, set -e, and one ldconfig call under one test.
                string(REGEX REPLACE
                       "^#!/bin/sh\n\nset -e\n\nif \\[ \"\\$1\" = \"[a-z]+\" \\]; then\n\tldconfig\nfi\n$"
                       "" rest "${text}")
                if(rest STREQUAL "")
                    file(REMOVE ${tree}/DEBIAN/${script})
                    set(changed TRUE)
                endif()
            endif()
        endforeach()
    endif()
    if(changed)
        rebuild(${tree} ${deb})
    endif()
    file(REMOVE_RECURSE ${tree})

    if(NOT EXISTS ${ddeb})
        continue()
    endif()
    set(tree ${ddeb}.tree)
    unpack(${ddeb} ${tree})
    file(GLOB_RECURSE debug_files RELATIVE ${tree} ${tree}/usr/lib/debug/*)
    list(SORT debug_files)
    set(sums "")
    foreach(file IN LISTS debug_files)
        file(CHMOD ${tree}/${file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
        file(MD5 ${tree}/${file} sum)
        string(APPEND sums "${sum}  ${file}\n")
    endforeach()
    file(WRITE ${tree}/DEBIAN/md5sums "${sums}")
    file(MAKE_DIRECTORY ${tree}/usr/share/doc)
    file(CREATE_LINK ${package} ${tree}/usr/share/doc/${package}-dbgsym SYMBOLIC)
    rebuild(${tree} ${ddeb})
    file(REMOVE_RECURSE ${tree})
endforeach()

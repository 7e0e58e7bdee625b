# The README's example programs are compiled and run by the tests, so they cannot go stale. A
# block is marked by the second word of its fence's info string:  ```c first-service
#
# velm_readme_block(<readme> <tag> <file>): writes the body of the block tagged <tag> to <file>
# (touched only when it changed, so an unrelated README edit rebuilds nothing). A missing or
# repeated tag stops with an error: a renamed block must not silently leave the test empty.
# Usable from a project and from a cmake -P script.
function(velm_readme_block readme tag file)
    file(READ "${readme}" text)
    string(REGEX MATCHALL "\n```[A-Za-z0-9+]+[ \t]+${tag}[ \t]*\n" openers "\n${text}")
    list(LENGTH openers found)
    if(NOT found EQUAL 1)
        message(FATAL_ERROR "${readme}: ${found} blocks tagged '${tag}' (expected exactly one)")
    endif()
    string(FIND "\n${text}" "${openers}" at)
    string(LENGTH "${openers}" opener_length)
    math(EXPR at "${at} + ${opener_length} - 1")
    string(SUBSTRING "${text}" ${at} -1 rest)
    string(FIND "${rest}" "\n```" end)
    if(end LESS 0)
        message(FATAL_ERROR "${readme}: the block tagged '${tag}' is not closed")
    endif()
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${rest}" 0 ${end} body)
    file(WRITE "${file}.new" "${body}")
    execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${file}.new" "${file}")
    file(REMOVE "${file}.new")
endfunction()

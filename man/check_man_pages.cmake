# Every option and command a program's usage text names appears on its manual page. The usage text
# is taken from the built program (--help) at test time, so an option added to a program without
# its page fails here with the names the page lacks.
#   cmake -DPAGES="<program>=<page>;..." [-DEMULATOR=] -P check_man_pages.cmake

set(failures "")
foreach(pair IN LISTS PAGES)
    string(REGEX MATCH "^([^=]+)=(.+)$" _ "${pair}")
    set(program ${CMAKE_MATCH_1})
    set(page ${CMAKE_MATCH_2})
    get_filename_component(name ${program} NAME)

    # The provisioner prints its usage for any command line it cannot use, with exit status 1;
    # the others print it for --help with 0. Either way the text is what counts.
    execute_process(COMMAND ${EMULATOR} ${program} --help
        OUTPUT_VARIABLE usage ERROR_VARIABLE usage_err RESULT_VARIABLE rc)
    string(APPEND usage "${usage_err}")
    if(NOT usage MATCHES "[Uu]sage: ${name}")
        message(FATAL_ERROR "${name} --help printed no usage text (exit ${rc}):\n${usage}")
    endif()

    # Options: words that start with a dash after a blank, once brackets, bars and parentheses
    # are blanks too. (Brackets are also taken out because CMake lists do not split inside them.)
    string(REGEX REPLACE "[][|()]" " " flat "${usage}")
    string(REGEX MATCHALL "(^|[ \t\n])--?[A-Za-z][-A-Za-z0-9]*" found "${flat}")
    set(names "")
    foreach(word IN LISTS found)
        string(STRIP "${word}" word)
        list(APPEND names "${word}")
    endforeach()
    # Commands: on each synopsis line, the first plain word after the program's name once the
    # optional [...] groups are taken out (e.g. "velm-logcfg [--logger NAME] show").
    set(synopsis "${usage}")
    set(previous "")
    while(NOT synopsis STREQUAL previous)
        set(previous "${synopsis}")
        string(REGEX REPLACE "\\[[^][\n]*\\]" "" synopsis "${synopsis}")
    endwhile()
    string(REGEX REPLACE "[][;]" " " synopsis "${synopsis}")
    string(REPLACE "\n" ";" lines "${synopsis}")
    foreach(line IN LISTS lines)
        if(line MATCHES "^([Uu]sage:)? *${name} +([a-z][-a-z]*)( |$)")
            list(APPEND names "${CMAKE_MATCH_2}")
        endif()
    endforeach()
    list(REMOVE_DUPLICATES names)
    if(NOT names)
        message(FATAL_ERROR "found no option in the usage text of ${name}:\n${usage}")
    endif()

    # The page as its reader sees the words: roff's escaped hyphens and font changes undone.
    file(READ ${page} text)
    string(REPLACE "\\-" "-" text "${text}")
    string(REGEX REPLACE "\\\\f[BIRP]" "" text "${text}")
    set(missing "")
    foreach(option IN LISTS names)
        string(REGEX REPLACE "([][+.*()^$?|])" "\\\\\\1" pattern "${option}")
        if(NOT text MATCHES "(^|[^-A-Za-z0-9_])${pattern}([^-A-Za-z0-9_]|$)")
            list(APPEND missing "${option}")
        endif()
    endforeach()
    message(STATUS "${name}: ${names}")
    if(missing)
        list(JOIN missing " " missing)
        string(APPEND failures "${page} lacks what '${name} --help' names: ${missing}\n")
    endif()
endforeach()
if(failures)
    message(FATAL_ERROR "${failures}")
endif()

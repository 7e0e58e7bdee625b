# velm_warnings: the compiler warnings every target of this tree is built with, linked PRIVATE so
# that nothing reaches a project that uses ours. VELM_WERROR makes them errors (./dev and CI).
option(VELM_WERROR "Treat compiler warnings as errors" OFF)

add_library(velm_warnings INTERFACE)
target_compile_options(velm_warnings INTERFACE
    -Wall -Wextra -Wformat=2 -Wshadow -Wundef -Wcast-qual -Wpointer-arith
    $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes -Wold-style-definition -Wmissing-prototypes>
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
    $<$<BOOL:${VELM_WERROR}>:-Werror>)

# Cross build for the hub: aarch64 Linux with Debian's g++-aarch64-linux-gnu, against the arm64
# multiarch packages (libfmt-dev:arm64, libnng-dev:arm64, libgtest-dev:arm64, ...), which put
# their libraries and CMake package files under /usr/lib/aarch64-linux-gnu and share /usr/include.
# Test programs run under qemu-user: `./dev setup --target aarch64` installs all of it.
#
#   cmake -S . -B build-aarch64 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VELM_TARGET_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VELM_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VELM_TARGET_TRIPLET}-g++)

# Multiarch layout: the root is "/" and the architecture picks lib/aarch64-linux-gnu, so
# find_package(fmt/nng/GTest) resolves to the arm64 copies, never the host's x86_64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE ${VELM_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${VELM_TARGET_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Installed for /usr (the Debian packages), libraries go to the multiarch folder, as GNUInstallDirs
# chooses by itself in a native build but not in a cross build.
if(CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$" AND NOT DEFINED CMAKE_INSTALL_LIBDIR)
    set(CMAKE_INSTALL_LIBDIR lib/${VELM_TARGET_TRIPLET} CACHE PATH "Object code libraries")
endif()
# pkg-config, if anything uses it, must see the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${VELM_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# Programs built here run through qemu-user (CTest, test discovery, black-box tests). The
# loader prefix must be the multiarch root "/": with /usr/aarch64-linux-gnu as prefix, any
# program that starts a thread spins forever at full CPU.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(VELM_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
    if(VELM_QEMU_AARCH64)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${VELM_QEMU_AARCH64} -L /)
    endif()
endif()

# Cross-building for 64-bit Arm Linux with Debian's cross toolchain (g++-aarch64-linux-gnu),
# and running what was built under qemu-user (qemu-aarch64 with the cross toolchain's
# libraries as its root): CTest and gtest_discover_tests start every test through it.
#   cmake --preset arm64     (CMakePresets.json), or -DCMAKE_TOOLCHAIN_FILE=THIS
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Headers, libraries and packages of the target only; programs of the build machine.
set(QUELT_CROSS_SYSROOT /usr/aarch64-linux-gnu)
list(APPEND CMAKE_FIND_ROOT_PATH ${QUELT_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(QUELT_QEMU_AARCH64 qemu-aarch64)
if(QUELT_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELT_QEMU_AARCH64} -L ${QUELT_CROSS_SYSROOT})
endif()

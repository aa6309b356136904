# Cross build for 32-bit ARM boards (ARMv7 with hardware floating point) with Debian's cross
# compiler and the armhf development packages installed by multiarch; see docs/deployment.md.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(RCUNIT_CROSS_TRIPLET arm-linux-gnueabihf)
set(RCUNIT_CROSS_QEMU qemu-arm-static)
set(RCUNIT_DEB_ARCHITECTURE armhf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-multiarch.cmake)
# 64-bit file offsets: without them readdir fails (EOVERFLOW) under the emulator, whose 64-bit
# host returns 64-bit directory cookies, and files past 2 GiB cannot be opened on the board.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64")

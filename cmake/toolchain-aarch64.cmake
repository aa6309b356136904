# Cross build for the board's 64-bit ARM processor with Debian's cross compiler and the arm64
# development packages installed side by side with the native ones (multiarch), so the
# "sysroot" is the build machine's own root. Tests run under user-mode emulation.
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(RCUNIT_CROSS_TRIPLET aarch64-linux-gnu)
set(RCUNIT_CROSS_QEMU qemu-aarch64-static)
set(RCUNIT_DEB_ARCHITECTURE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-multiarch.cmake)

# Shared by the toolchain files: a Debian multiarch cross build. Expects RCUNIT_CROSS_TRIPLET
# (GNU triplet, also the multiarch library directory) and RCUNIT_CROSS_QEMU (user-mode emulator).
set(CMAKE_C_COMPILER ${RCUNIT_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${RCUNIT_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${RCUNIT_CROSS_TRIPLET})

# Programs come from the build machine; headers, libraries and CMake packages only for the target.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must not see the native .pc files, or the native libraries get linked.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${RCUNIT_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} /)

# The target's loader and libraries live under / through multiarch, so that is the emulator's
# prefix; binfmt_misc is not needed. Test discovery and ctest both run through it.
find_program(RCUNIT_QEMU ${RCUNIT_CROSS_QEMU})
if(RCUNIT_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${RCUNIT_QEMU} -L /)
endif()

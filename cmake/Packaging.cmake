# Installation and the Debian package (make package; cpack -G DEB in a build directory).
# The service runs as root by default: the board's GPIO library maps the SoC's registers through
# /dev/mem, and the program switches to the desktop user itself to start the browser.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(RCUNIT_SERVICE_USER "root" CACHE STRING "User the service runs as")
set(RCUNIT_INSTALL_BASE_DIR "/home/orangepi/car/master" CACHE PATH
    "Base directory of the installed unit (ID, version, settings, log)")
set(RCUNIT_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where systemd units are installed")
set(RCUNIT_PACKAGE_MAINTAINER "rcunit maintainers <root@localhost>" CACHE STRING "Debian Maintainer field")
string(REGEX REPLACE "/+$" "" RCUNIT_INSTALL_BASE_DIR "${RCUNIT_INSTALL_BASE_DIR}")

set(RCUNIT_UNIT_NAME rcunit.service)
set(RCUNIT_BIN_PATH ${CMAKE_INSTALL_FULL_BINDIR}/rcunit)
set(RCUNIT_SHARE_DIR ${CMAKE_INSTALL_FULL_DATADIR}/rcunit)
set(RCUNIT_DOC_DIR ${CMAKE_INSTALL_FULL_DOCDIR})
set(RCUNIT_SUDOERS_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/sudoers.d/rcunit)
set(RCUNIT_PACKAGING_OUT ${PROJECT_BINARY_DIR}/packaging)

configure_file(packaging/rcunit.service.in ${RCUNIT_PACKAGING_OUT}/rcunit.service @ONLY)
configure_file(packaging/sudoers.in ${RCUNIT_PACKAGING_OUT}/sudoers @ONLY)
# No newline: the program reports the version line as it reads it, a newline included.
file(WRITE ${RCUNIT_PACKAGING_OUT}/version.conf "${PROJECT_VERSION}")
foreach(script postinst prerm postrm)
  configure_file(packaging/debian/${script}.in ${RCUNIT_PACKAGING_OUT}/debian/${script} @ONLY)
endforeach()
file(WRITE ${RCUNIT_PACKAGING_OUT}/debian/conffiles "${RCUNIT_SUDOERS_FILE}\n")

install(TARGETS rcunit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${RCUNIT_PACKAGING_OUT}/rcunit.service DESTINATION ${RCUNIT_SYSTEMD_UNIT_DIR})
install(FILES ${RCUNIT_PACKAGING_OUT}/sudoers RENAME rcunit
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/sudoers.d PERMISSIONS OWNER_READ GROUP_READ)
# What postinst puts into the base directory: the first settings file and the version.
install(FILES packaging/rcunit.conf.example RENAME rcunit.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/rcunit)
install(FILES ${RCUNIT_PACKAGING_OUT}/version.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/rcunit)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The pages README links to, under the same relative path.
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")
install(FILES packaging/rcunit.conf.example
              packaging/mosquitto/rcunit-broker.conf packaging/mosquitto/rcunit-broker.acl
              packaging/ejabberd/rcunit-ejabberd.yml
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${RCUNIT_DEB_ARCHITECTURE})
if(RCUNIT_BOARD STREQUAL "sim")
  set(RCUNIT_BACKEND_NOTE "This build drives the simulated board: it moves no real pins.")
else()
  set(RCUNIT_BACKEND_NOTE "Built for the board's GPIO library (libwiringPi).")
  # The board maker's library rarely comes from a package; let the dependency scan find it.
  get_filename_component(RCUNIT_WIRINGPI_DIR "${WIRINGPI_LIBRARY}" DIRECTORY)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${RCUNIT_WIRINGPI_DIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rcunit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${RCUNIT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "on-board controller of a remotely driven unit")
set(CPACK_PACKAGE_DESCRIPTION
    "Drives the unit's motors, servos and switches through GPIO, takes JSON commands over MQTT,\nreports telemetry and opens the camera page in the desktop browser.\n${RCUNIT_BACKEND_NOTE}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# sudo for the reboot, procps for pkill; the browser and xdotool only for the camera page.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "sudo, procps")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "chromium | chromium-browser, xdotool")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${RCUNIT_PACKAGING_OUT}/debian/postinst ${RCUNIT_PACKAGING_OUT}/debian/prerm
    ${RCUNIT_PACKAGING_OUT}/debian/postrm ${RCUNIT_PACKAGING_OUT}/debian/conffiles)
# Maintainer scripts 0755, the other control files 0644, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The package as a deployer meets it. Installing it is tried only natively and as root.
if(RCUNIT_TESTS AND NOT CMAKE_CROSSCOMPILING)
  set(RCUNIT_TEST_PACKAGE_DIR ${PROJECT_BINARY_DIR}/package-test)
  add_test(NAME package_build
           COMMAND ${CMAKE_COMMAND} -E chdir ${PROJECT_BINARY_DIR}
                   ${CMAKE_CPACK_COMMAND} -G DEB -B ${RCUNIT_TEST_PACKAGE_DIR})
  set(RCUNIT_TEST_PACKAGE ${RCUNIT_TEST_PACKAGE_DIR}/${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb)
  foreach(mode contents install)
    add_test(NAME package_${mode}
             COMMAND sh ${PROJECT_SOURCE_DIR}/tests/packaging/package_check.sh ${mode} ${RCUNIT_TEST_PACKAGE}
                     ${RCUNIT_SERVICE_USER} ${RCUNIT_INSTALL_BASE_DIR} ${PROJECT_VERSION} ${PROJECT_SOURCE_DIR})
    set_tests_properties(package_${mode} PROPERTIES FIXTURES_REQUIRED rcunit_deb SKIP_RETURN_CODE 77)
  endforeach()
  set_tests_properties(package_build PROPERTIES FIXTURES_SETUP rcunit_deb)
  set_tests_properties(package_build package_contents package_install PROPERTIES LABELS packaging)
  # dpkg takes one lock for the whole machine.
  set_tests_properties(package_install PROPERTIES RESOURCE_LOCK dpkg)

  # The systemd tests (tests/systemd) boot this package in a Debian root made once per build
  # directory, with the packages it depends on.
  if(TARGET test_systemd)
    set(RCUNIT_SYSTEMD_ROOT ${PROJECT_BINARY_DIR}/systemd-root)
    target_compile_definitions(test_systemd PRIVATE RCUNIT_SYSTEMD_ROOT="${RCUNIT_SYSTEMD_ROOT}"
                               RCUNIT_TEST_PACKAGE="${RCUNIT_TEST_PACKAGE}" RCUNIT_PACKAGE_BASE_DIR="${RCUNIT_INSTALL_BASE_DIR}")
    add_test(NAME systemd_root COMMAND ${PROJECT_SOURCE_DIR}/scripts/make-systemd-root ${RCUNIT_SYSTEMD_ROOT} ${RCUNIT_TEST_PACKAGE})
    set_tests_properties(systemd_root PROPERTIES FIXTURES_SETUP systemd_root FIXTURES_REQUIRED rcunit_deb
                         SKIP_RETURN_CODE 77 TIMEOUT 600 LABELS systemd)
  endif()
endif()

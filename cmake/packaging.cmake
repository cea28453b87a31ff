# Packages: a Debian package of the Linux programs, whose dependencies are
# read off the libraries they link, and a zip of the Windows programs.
set(CPACK_PACKAGE_NAME tones)
set(CPACK_PACKAGE_CONTACT "tones maintainers <maintainers@users.noreply.c-seed-c899c394.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Opened at run time: without them the programs still run, silently.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpulse0, libasound2")
endif()

include(CPack)

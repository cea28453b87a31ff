# Packages: a Debian package of the Linux programs, whose dependencies are
# read off the libraries they link, and a zip of the Windows programs.
set(CPACK_PACKAGE_NAME tones)
set(CPACK_PACKAGE_CONTACT "tones maintainers <maintainers@users.noreply.c-seed-c899c394.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  install(FILES LICENSE DESTINATION .)
  install(FILES docs/windows-readme.txt DESTINATION . RENAME README.txt)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION sound)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  if(CMAKE_CROSSCOMPILING)
    # Debian's name for the compiler's architecture. dpkg-shlibdeps, told
    # it, reads the dependencies off that architecture's libraries, which
    # multiarch installs beside the machine's own.
    execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND TONES_CPACK_ENVIRONMENT
           "set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})\n")
  endif()
  # Opened at run time: without them the programs still start, and play
  # through what is there or stay silent.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpulse0, libasound2")

  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "music plays a fixed 51.4-second melody of 46 tones and 4 rests, and sweep a
0.7-second rising staircase of 70 tones of 10 ms, each through a blocking tone
function that returns once its tone is over. The tones are band-limited square
waves joined in phase, so there is no gap or click between them. They go to the
sound server (PipeWire or PulseAudio) through libpulse, or else to ALSA's
default device; with neither, the programs stay silent and exit at once.")
  # Other packages in the archive ship /usr/bin/music (music-bin) and
  # /usr/bin/sweep (sweep): say so to apt rather than fail in dpkg.
  set(CPACK_DEBIAN_PACKAGE_CONFLICTS "music-bin, sweep")

  # Manual pages and the changelog gzipped, as Debian installs them.
  set(gzipped)
  foreach(file man/music.1 man/sweep.1 debian/changelog)
    get_filename_component(name ${file} NAME)
    add_custom_command(OUTPUT ${name}.gz
                       COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/docs/${file} > ${name}.gz
                       DEPENDS docs/${file} VERBATIM)
    list(APPEND gzipped ${PROJECT_BINARY_DIR}/${name}.gz)
  endforeach()
  add_custom_target(gzipped_docs ALL DEPENDS ${gzipped})
  install(FILES ${PROJECT_BINARY_DIR}/music.1.gz ${PROJECT_BINARY_DIR}/sweep.1.gz
          DESTINATION share/man/man1)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz docs/debian/copyright
          DESTINATION share/doc/${CPACK_PACKAGE_NAME})
endif()

# What CPack must find in its environment when it runs.
if(TONES_CPACK_ENVIRONMENT)
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake
       CONTENT "${TONES_CPACK_ENVIRONMENT}" @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake)
endif()

include(CPack)

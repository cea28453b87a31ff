# The packages and the Windows programs carry dates. They are taken from
# the last commit, as reproducible builds do, so that the same source gives
# the same bytes wherever and whenever it is built.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(TONES_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE TONES_SOURCE_DATE_EPOCH
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_failed)
    if(git_failed)
      set(TONES_SOURCE_DATE_EPOCH "")
    endif()
  endif()
endif()

if(TONES_SOURCE_DATE_EPOCH)
  # The PE header's time stamp: ld takes it from the environment.
  if(MINGW)
    set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env
                                  SOURCE_DATE_EPOCH=${TONES_SOURCE_DATE_EPOCH})
  endif()
  # The archives' dates: CPack takes them from the environment too, which
  # packaging.cmake gives it.
  string(APPEND TONES_CPACK_ENVIRONMENT
         "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n"
         "  set(ENV{SOURCE_DATE_EPOCH} ${TONES_SOURCE_DATE_EPOCH})\n"
         "endif()\n")
endif()

# Included by CTest once the tests are listed. A fresh clone has no timings
# of its own, and CTest then starts tests in the order they were listed: a
# minute-long take started last kept a whole pass waiting for it. Each gets
# about the seconds it lasts here, so that the longest start first.
set(tones_seconds
    "MelodyIsHeardAsScored/(libpulse|alsa|pulseaudio_200ms)$|StillHearsTheMelody/libpulse$|beside_a_server_music$" 55
    "SuspendedSinkCostsOnlyWhatItHeld/|SweepIsOneUnbrokenStaircaseEveryTime/pulseaudio(_44100)?$" 55
    "SweepIsOneUnbrokenStaircaseEveryTime/" 30
    "Paused\\.|Lead\\.|AlsaDevice\\.|MelodyIsHeardAsScored/|StillHearsTheMelody/" 16
    "SinkMoves\\.|Recovery\\." 12)
list(LENGTH tones_seconds tones_entries)
math(EXPR tones_last "${tones_entries} - 2")
foreach(tones_test IN LISTS tones_heard_tests tones_interrupted_tests tones_heard_alone_tests
                            tones_interrupted_alone_tests)
  foreach(tones_at RANGE 0 ${tones_last} 2)
    list(GET tones_seconds ${tones_at} tones_pattern)
    if(tones_test MATCHES "${tones_pattern}")
      math(EXPR tones_next "${tones_at} + 1")
      list(GET tones_seconds ${tones_next} tones_cost)
      set_tests_properties("${tones_test}" PROPERTIES COST ${tones_cost})
      break()
    endif()
  endforeach()
endforeach()

# The test programs of the Windows build, run under Wine by ctest (through
# the cross-compiling emulator): the suites of the library that need neither
# X11 nor Linux-only parts, and a Windows host test.

# The support code that is the same on both systems.
set(windows_support_sources)
foreach(name fixtures watchdog image_files tone_analysis av_log_capture trace_capture captured_texts)
  list(APPEND windows_support_sources ${CMAKE_CURRENT_SOURCE_DIR}/support/${name}.cpp)
endforeach()
add_library(quorvel_test_support STATIC ${windows_support_sources})
target_include_directories(quorvel_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
# Wine's drive Z: is the build machine's root, where the fixtures are made.
target_compile_definitions(quorvel_test_support PUBLIC
  QUORVEL_TEST_SOURCE_DIR="Z:${CMAKE_CURRENT_SOURCE_DIR}"
  QUORVEL_FIXTURE_DIR="Z:${QUORVEL_FIXTURE_DIR}"
  QUORVEL_FFMPEG_CLI="${FFMPEG_CLI}")
target_link_libraries(quorvel_test_support PUBLIC quorvel_internal GTest::gtest GTest::gmock)

# One program per folder, of its unit tests; the host test on its own.
set(QUORVEL_WINDOWS_TEST_DIRS core snapshot subtitle video api)
set(windows_programs)
foreach(dir ${QUORVEL_WINDOWS_TEST_DIRS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  list(FILTER tests EXCLUDE REGEX "_(display|audio)_test\\.cpp$")
  add_executable(test_${dir}_unit ${tests})
  list(APPEND windows_programs test_${dir}_unit)
endforeach()
add_executable(test_windows_host ${CMAKE_CURRENT_SOURCE_DIR}/windows/win32_host_test.cpp)
list(APPEND windows_programs test_windows_host)
foreach(program ${windows_programs})
  target_link_libraries(${program} PRIVATE quorvel_test_support GTest::gtest_main)
  target_link_options(${program} PRIVATE -static -static-libgcc -static-libstdc++)
  add_dependencies(${program} fixtures)
  gtest_discover_tests(${program}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS windows TIMEOUT 300)
endforeach()

# The picture, sound and subtitle file of the host test.
quorvel_fixture(win_quadrants_tone_3s.mp4
  -f lavfi -i "color=red:s=320x240:r=25:d=3,drawbox=x=160:y=0:w=160:h=120:color=lime:t=fill,drawbox=x=0:y=120:w=160:h=120:color=blue:t=fill,drawbox=x=160:y=120:w=160:h=120:color=white:t=fill,format=yuv420p"
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=3
  -ac 2 -c:v libx264 -preset ultrafast -bf 0 -g 25 -sc_threshold 0 -c:a aac -b:a 96k -shortest)

# The DLL exports the header's calls under their names, and nothing else.
find_program(QUORVEL_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
add_test(NAME dll_exports
  COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${QUORVEL_OBJDUMP} -DLIBRARY=$<TARGET_FILE:quorvel>
          -DHEADER=${PROJECT_SOURCE_DIR}/include/quorvel.h -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_dll_exports.cmake)
set_tests_properties(dll_exports PROPERTIES LABELS windows)

# The command-line host under Wine: info, thumbs and play on the host test's clip.
set(windows_clip Z:${QUORVEL_FIXTURE_DIR}/win_quadrants_tone_3s.mp4)
add_test(NAME tool_info COMMAND quorvel_cli info ${windows_clip})
set_tests_properties(tool_info PROPERTIES LABELS windows
  PASS_REGULAR_EXPRESSION "Video: +h264 320x240, 25.000 fps.*Audio: +aac 48000 Hz, 2 channels")
add_test(NAME tool_thumbs
  COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:quorvel_cli> -DRUN=${PROJECT_SOURCE_DIR}/scripts/wine-run
          -DCLIP=${windows_clip} -DOUT=${CMAKE_CURRENT_BINARY_DIR}/tool_thumbs
          -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/check_tool_thumbs.cmake)
set_tests_properties(tool_thumbs PROPERTIES LABELS windows)
add_test(NAME tool_play COMMAND quorvel_cli play ${windows_clip})
set_tests_properties(tool_play PROPERTIES LABELS windows TIMEOUT 120
  ENVIRONMENT "SDL_AUDIODRIVER=disk;SDL_DISKAUDIOFILE=${CMAKE_CURRENT_BINARY_DIR}/tool_play.pcm"
  PASS_REGULAR_EXPRESSION "played to the end")

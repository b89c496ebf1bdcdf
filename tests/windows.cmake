# The tests of the Windows build: the system-independent ones that need no
# outside peer, and those of the Win32 platform layer. Each executable is
# one test, run through CMAKE_CROSSCOMPILING_EMULATOR (wine) by ctest.
add_library(kestrune_test_common STATIC support/test_common.cpp)
target_include_directories(kestrune_test_common PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(kestrune_test_common PUBLIC kestrune_platform GTest::gtest)

function(kestrune_windows_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE kestrune_app kestrune_test_common GTest::gtest
    GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE KESTRUNE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES LABELS windows TIMEOUT 600)
endfunction()

kestrune_windows_test(win_platform_tests
  platform/text_test.cpp platform/clock_test.cpp platform/ini_test.cpp platform/xml_test.cpp
  platform/event_queue_test.cpp platform/files_test.cpp platform/win32_test.cpp)
kestrune_windows_test(win_localfiles_tests
  localfiles/settings_test.cpp localfiles/runlog_test.cpp localfiles/search_test.cpp
  localfiles/pieces_test.cpp localfiles/staging_test.cpp)
kestrune_windows_test(win_s3_tests s3/signing_test.cpp s3/signing_v4_test.cpp catalogue/listing_test.cpp)

# Run beside the program by the Linux side's Wine tests (tests/windows/).
add_executable(window_probe windows/window_probe.cpp)
add_executable(crashing_7z windows/crashing_7z.cpp)

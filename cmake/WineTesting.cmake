# Windows tests run under Wine through CTest's cross-compiling emulator, in
# a private prefix under the build tree. The "wine" fixture brings up a
# persistent wineserver before the first test and stops it after the last.
set(VORTEL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(VORTEL_WINE_RUN "${CMAKE_SOURCE_DIR}/scripts/wine-run" "${VORTEL_WINEPREFIX}")
set(CMAKE_CROSSCOMPILING_EMULATOR ${VORTEL_WINE_RUN})

add_test(NAME wine_start COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-session start ${VORTEL_WINEPREFIX})
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine)
add_test(NAME wine_stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-session stop ${VORTEL_WINEPREFIX})
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)

# Adds a test that runs under Wine after the fixture is up.
function(vortel_wine_test name)
  add_test(NAME ${name} ${ARGN})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine)
endfunction()

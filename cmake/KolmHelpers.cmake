# Warnings, sanitizers and the test helper shared by every folder.

add_compile_options(-Wall -Wextra -Wpedantic)
if(KOLM_WERROR)
  add_compile_options(-Werror)
endif()

if(KOLM_SANITIZE)
  add_compile_options(-fsanitize=${KOLM_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KOLM_SANITIZE})
endif()

# kolm_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...] [QT])
# One test executable per area; every GoogleTest case becomes a ctest test.
# LABELS name the sanitizer runs a test belongs in (e.g. "tsan"); QT runs it on Qt's
# offscreen platform.
function(kolm_add_gtest name)
  cmake_parse_arguments(T "QT" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_QT)
    list(APPEND props ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# kolm_add_fuzzer(<name> SOURCES ... LIBS ...): a libFuzzer target fuzz_<name> in fuzz/<name>/,
# seeded from fuzz/<name>/corpus. The whole fuzz build carries coverage instrumentation.
if(KOLM_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
function(kolm_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()

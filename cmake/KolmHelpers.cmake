# Build flags as targets, one per concern, and the helpers every room uses.
#
#   kolm::warnings    -Wall -Wextra -Wpedantic, and -Werror with KOLM_WERROR
#   kolm::sanitizers  KOLM_SANITIZE (address,undefined or thread), compile and link; with
#                     address, also the standard library's own checks (_GLIBCXX_ASSERTIONS)
#   kolm::fuzzing     coverage instrumentation for the libFuzzer build (KOLM_FUZZ)
#   kolm::build_flags all three; every target of the project links it privately
#                     (kolm_use_build_flags), so a flag never leaks into Qt's or GoogleTest's code.

add_library(kolm_warnings INTERFACE)
add_library(kolm::warnings ALIAS kolm_warnings)
target_compile_options(kolm_warnings INTERFACE -Wall -Wextra -Wpedantic
                                               $<$<BOOL:${KOLM_WERROR}>:-Werror>)

add_library(kolm_sanitizers INTERFACE)
add_library(kolm::sanitizers ALIAS kolm_sanitizers)
if(KOLM_SANITIZE)
  target_compile_options(kolm_sanitizers INTERFACE -fsanitize=${KOLM_SANITIZE}
                                                   -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(kolm_sanitizers INTERFACE -fsanitize=${KOLM_SANITIZE})
  # An index past a container's end or a front() of an empty one is caught where it happens,
  # also inside memory the sanitizer sees as valid (a string's spare capacity, a vector's).
  if(KOLM_SANITIZE MATCHES "address")
    target_compile_definitions(kolm_sanitizers INTERFACE _GLIBCXX_ASSERTIONS)
  endif()
endif()

add_library(kolm_fuzzing INTERFACE)
add_library(kolm::fuzzing ALIAS kolm_fuzzing)
if(KOLM_FUZZ)
  target_compile_options(kolm_fuzzing INTERFACE -fsanitize=fuzzer-no-link)
  target_compile_definitions(kolm_fuzzing INTERFACE _GLIBCXX_ASSERTIONS)
endif()

add_library(kolm_build_flags INTERFACE)
add_library(kolm::build_flags ALIAS kolm_build_flags)
target_link_libraries(kolm_build_flags INTERFACE kolm::warnings kolm::sanitizers kolm::fuzzing)

# kolm_use_build_flags(<target>...): the project's flags on targets made without the helpers below.
function(kolm_use_build_flags)
  foreach(target ${ARGN})
    target_link_libraries(${target} PRIVATE kolm::build_flags)
  endforeach()
endfunction()

# kolm_add_library(<name> <STATIC|SHARED|INTERFACE> [sources...]): a room's library kolm_<name>,
# also known as kolm::<name>, with the room's include/ folder as its public headers; its code is
# position independent.
function(kolm_add_library name kind)
  add_library(kolm_${name} ${kind} ${ARGN})
  add_library(kolm::${name} ALIAS kolm_${name})
  if(kind STREQUAL "INTERFACE")
    target_include_directories(kolm_${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
  else()
    target_include_directories(kolm_${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_compile_features(kolm_${name} PUBLIC cxx_std_20)
    kolm_use_build_flags(kolm_${name})
    # A room's library may end up in a shared object (the Python module, the device library),
    # so its code is position independent wherever it is linked.
    set_target_properties(kolm_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()

# kolm_add_testing_library(<room> sources...): the test-only API of a room, kolm::<room>_testing,
# with its headers in <room>/tests/include/<room>/testing/. Never linked into a program.
# Without sources it is headers only.
function(kolm_add_testing_library room)
  if(ARGN)
    add_library(kolm_${room}_testing STATIC ${ARGN})
    target_include_directories(kolm_${room}_testing PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/tests/include")
    kolm_use_build_flags(kolm_${room}_testing)
  else()
    add_library(kolm_${room}_testing INTERFACE)
    target_include_directories(kolm_${room}_testing INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/tests/include")
  endif()
  add_library(kolm::${room}_testing ALIAS kolm_${room}_testing)
endfunction()

# kolm_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...] [QT])
# One test executable per area; every GoogleTest case becomes a ctest test.
# LABELS name the sanitizer runs a test belongs in (e.g. "tsan"); QT runs it on Qt's
# offscreen platform.
function(kolm_add_gtest name)
  cmake_parse_arguments(T "QT" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  kolm_use_build_flags(${name})
  set(props TIMEOUT 300)
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_QT)
    list(APPEND props ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# kolm_add_fuzzer(<name> SOURCES ... LIBS ...): the fuzz target in fuzz/<name>/, seeded from
# fuzz/<name>/corpus. Every build makes replay_<name>, which runs the corpus through the target
# once as the ctest test fuzz_replay_<name> (in the sanitizer runs too); the clang build with
# KOLM_FUZZ also makes the libFuzzer program fuzz_<name>.
function(kolm_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(replay_${name} ${F_SOURCES})
  target_link_libraries(replay_${name} PRIVATE ${F_LIBS} kolm::fuzz_replay)
  kolm_use_build_flags(replay_${name})
  add_test(NAME fuzz_replay_${name}
           COMMAND replay_${name} "${CMAKE_CURRENT_SOURCE_DIR}/corpus")
  set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS "tsan;fuzz" TIMEOUT 300)
  if(KOLM_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS} kolm::fuzz_checks)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    kolm_use_build_flags(fuzz_${name})
  endif()
endfunction()

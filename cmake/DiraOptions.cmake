# Compiler settings shared by every target of the project.
add_library(dira_options INTERFACE)
target_compile_options(dira_options INTERFACE -Wall -Wextra -Wpedantic)
if(DIRA_WERROR)
  target_compile_options(dira_options INTERFACE -Werror)
endif()
# g++ 12 inlines Asio's coroutine-frame allocator into the start of a coroutine and then takes the
# frame's release for a mismatched one, though both sides are Asio's own allocator.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(dira_options INTERFACE -Wno-mismatched-new-delete)
endif()
# Boost.Asio: coroutines, no deprecated interfaces, and one io_context per runtime.
target_compile_definitions(dira_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT
  BOOST_URL_NO_LIB)

if(DIRA_SANITIZE)
  target_compile_options(dira_options INTERFACE -fsanitize=${DIRA_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(dira_options INTERFACE -fsanitize=${DIRA_SANITIZE})
  if(DIRA_SANITIZE MATCHES "thread")
    # ThreadSanitizer does not model stand-alone fences; Asio's fenced blocks only back up the
    # ordering its scheduler's locks already give, so they are left out of this build.
    target_compile_definitions(dira_options INTERFACE BOOST_ASIO_DISABLE_FENCED_BLOCK)
    # The one fence left is in Asio's reference counts, where the decrement before it is a
    # release and the fence an acquire; g++ only warns that TSan cannot see the fence.
    target_compile_options(dira_options INTERFACE -Wno-tsan)
  endif()
endif()

if(DIRA_FUZZ)
  # Coverage for libFuzzer from g++: a call per basic block and hooks on comparisons
  # (tests/fuzz/coverage_counters.cpp turns the calls into libFuzzer's counters).
  target_compile_options(dira_options INTERFACE -fsanitize-coverage=trace-pc,trace-cmp)
endif()

# dira_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...])
# One executable per module; each GoogleTest case becomes a CTest test.
function(dira_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE dira_options GTest::gtest GTest::gmock GTest::gtest_main ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set(labels ${T_LABELS})
  if("concurrency" IN_LIST labels)
    set_property(GLOBAL APPEND PROPERTY DIRA_CONCURRENCY_TESTS ${name})
  endif()
  set(props TIMEOUT 120 ${T_PROPERTIES})
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# dira_add_harnessed_test(<name> SOURCES ... [LIBS ...] HARNESS <script> [arguments...] [LABELS ...]
#                         [PROPERTIES ...])
# A test that needs the harness has it as the target's emulator, which the test discovery puts in
# front of every case: each case is then a process of its own under its own bus (and display),
# which GTK needs anyway, since it and its main loop exist once per process.
function(dira_add_harnessed_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;HARNESS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE dira_options GTest::gtest GTest::gtest_main ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${T_HARNESS}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 LABELS "${T_LABELS}" ${T_PROPERTIES})
endfunction()

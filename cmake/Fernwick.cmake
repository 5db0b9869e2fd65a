# Helpers shared by every folder's CMakeLists.txt.

# Target name of a source folder: "App/AI/Tools" -> "app_ai_tools".
function(fw_target_name out folder)
  string(REPLACE "/" "_" name "${folder}")
  string(TOLOWER "${name}" name)
  set(${out} ${name} PARENT_SCOPE)
endfunction()

function(fw_warnings target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(FERNWICK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# fw_library([QT] [DEPS targets...] [SOURCES files...])
# Makes the folder's library target from every .cpp/.c in the folder (or the
# given SOURCES). A folder with no sources yet becomes an INTERFACE target.
# QT turns on moc for the target.
function(fw_library)
  cmake_parse_arguments(FW "QT" "" "DEPS;SOURCES;PUBLIC_DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  fw_target_name(name "${folder}")
  if(FW_SOURCES)
    set(sources ${FW_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c
      ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  endif()
  set(compiled ${sources})
  list(FILTER compiled INCLUDE REGEX "\\.(cpp|c|cc)$")
  if(NOT compiled)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    if(FW_DEPS OR FW_PUBLIC_DEPS)
      target_link_libraries(${name} INTERFACE ${FW_DEPS} ${FW_PUBLIC_DEPS})
    endif()
  else()
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${FW_PUBLIC_DEPS} ${FW_DEPS})
    if(FW_QT)
      set_target_properties(${name} PROPERTIES AUTOMOC ON)
    endif()
    fw_warnings(${name})
  endif()
  set(FW_LAST_TARGET ${name} PARENT_SCOPE)
endfunction()

# fw_test([QT] [XVFB] [SERIAL] [DEPS targets...] [SOURCES files...] [TIMEOUT s] [LABELS l...])
# One GoogleTest executable per tests/ folder, named test_<target>, with
# every case registered in CTest.  XVFB runs the cases under xvfb-run (web
# views need a display); the others run with the offscreen Qt platform.
# SERIAL keeps the program's cases from running at the same time as each
# other (they still run beside other programs): for cases that share one
# live environment in the program's home, such as a guest root.
function(fw_test)
  cmake_parse_arguments(FW "QT;XVFB;SERIAL" "TIMEOUT" "DEPS;SOURCES;LABELS" ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  fw_target_name(name "${folder}")
  set(exe test_${name})
  if(FW_SOURCES)
    set(sources ${FW_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  add_executable(${exe} ${sources})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${exe} PRIVATE ${FW_DEPS} GTest::gtest GTest::gmock Threads::Threads)
  if(NOT "GTest::gtest_main" IN_LIST FW_DEPS AND NOT "fw_test_main" IN_LIST FW_DEPS)
    target_link_libraries(${exe} PRIVATE GTest::gtest_main)
  endif()
  if(FW_QT)
    set_target_properties(${exe} PROPERTIES AUTOMOC ON)
    # Last, so the pieces a test uses are taken after the libraries that
    # declare them.
    target_link_libraries(${exe} PRIVATE fw_test_seams)
  endif()
  fw_warnings(${exe})
  target_compile_definitions(${exe} PRIVATE
    FERNWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    FERNWICK_BINARY_DIR="${CMAKE_BINARY_DIR}"
    FERNWICK_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT FW_TIMEOUT)
    set(FW_TIMEOUT 300)
  endif()
  set(serial)
  if(FW_SERIAL)
    set(serial RESOURCE_LOCK ${name})
  endif()
  # A test that forgets its own FERNWICK_HOME still never writes into the
  # user's data: each program gets a home of its own in the build tree. Qt
  # and the libraries under it keep their own state (file dialog history,
  # shader caches, web profiles) in the XDG folders; those go there too.
  set(xdg "${CMAKE_BINARY_DIR}/test-xdg/${name}")
  set(env "FERNWICK_BUNDLE=${FERNWICK_BUNDLE_DIR}" "FERNWICK_HOME=${CMAKE_BINARY_DIR}/test-home/${name}"
          "XDG_CONFIG_HOME=${xdg}/config" "XDG_DATA_HOME=${xdg}/data"
          "XDG_CACHE_HOME=${xdg}/cache" "XDG_STATE_HOME=${xdg}/state"
          # The update check at launch asks this address instead of the
          # publisher's site: nothing a test starts may reach the internet.
          "LUMBRA_RELEASE_PAGE=https://127.0.0.1:9/")
  # The variables are given to env(1) in front of the program rather than as
  # an ENVIRONMENT property: gtest_discover_tests flattens a list-valued
  # property, which kept all but the first variable from ever being set.
  # gtest_discover_tests reads the emulator when it is called, so the
  # property must be set first; the listing runs with the same variables.
  if(FW_XVFB)
    # Web views need a display: the listing and every case run under a
    # virtual one of their own. xvfb-run -a can pick the same display for
    # two runs started together, hence the lock.
    if(FERNWICK_ASAN)
      # The display's GL drivers are unloaded before the leak check runs, so
      # what they keep shows as leaks of unknown modules that no suppression
      # can name; and QtWebEngine's Chromium frees some objects with a sized
      # delete of another size. Other address errors are still caught.
      list(APPEND env "ASAN_OPTIONS=detect_leaks=0:new_delete_type_mismatch=0:use_sigaltstack=0")
    endif()
    set_property(TARGET ${exe} PROPERTY CROSSCOMPILING_EMULATOR
      env ${env} "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu" "QT_QPA_PLATFORM=xcb"
      xvfb-run -a -s "-screen 0 1280x800x24")
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${FW_TIMEOUT} LABELS "${FW_LABELS};xvfb"
                 RESOURCE_LOCK xvfb
      EXTRA_ARGS --gtest_also_run_disabled_tests=0
      TEST_PREFIX "${name}.")
  else()
    set_property(TARGET ${exe} PROPERTY CROSSCOMPILING_EMULATOR
      env "QT_QPA_PLATFORM=offscreen" ${env})
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${FW_TIMEOUT} ${serial} LABELS "${FW_LABELS}"
      TEST_PREFIX "${name}.")
  endif()
  set(FW_LAST_TEST ${exe} PARENT_SCOPE)
endfunction()

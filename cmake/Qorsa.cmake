# Helpers shared by every package.
#
# A package is one directory = one library target = one C++ namespace. Its target name is its
# path with "/" replaced by "_" (pkg/path/localpath -> pkg_path_localpath), so dependants name
# it without knowing where it is defined. Headers are included by their path from the source
# root: #include "pkg/path/localpath/localpath.h".

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(QORSA_WARNINGS -Wall -Wextra -Wno-restrict -Wno-missing-field-initializers)
else()
  # clang flags libstdc++ 12's own use of get_temporary_buffer inside std::stable_sort under
  # C++23; the warning points into the system header and nothing of ours can change it.
  set(QORSA_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-deprecated-declarations)
endif()
# UBSan's checks of every pointer use (null, alignment, vptr, pointer-overflow) make each
# sanitised unit compile about half as long again, for faults AddressSanitizer mostly stops on
# already (a null or freed pointer); the build keeps the checks of values and arithmetic.
# -DQORSA_UBSAN_CHECKS=undefined turns every check back on.
set(QORSA_UBSAN_CHECKS
    "signed-integer-overflow,shift,bounds,integer-divide-by-zero,bool,enum,return,unreachable,vla-bound,builtin,float-cast-overflow,nonnull-attribute,returns-nonnull-attribute"
    CACHE STRING "UBSan checks of the sanitizer build")
set(QORSA_SANITIZE_FLAGS -fsanitize=address,${QORSA_UBSAN_CHECKS} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

add_library(qorsa_options INTERFACE)
target_include_directories(qorsa_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
target_compile_options(qorsa_options INTERFACE ${QORSA_WARNINGS})
if(QORSA_WERROR)
  # Generated code keeps its warnings silenced through qorsa_generated_options instead.
  target_compile_options(qorsa_options INTERFACE -Werror)
endif()
target_compile_definitions(qorsa_options INTERFACE QORSA_VERSION="${QORSA_VERSION}")
target_link_libraries(qorsa_options INTERFACE Threads::Threads)
include(CheckLinkerFlag)
# LLVM 19's lld links a test program in a third of the time of the system linker and with a
# tenth of its memory; linking is most of a warm rebuild. An older lld would not do: only 15 and
# later mark packed relocations the way glibc's loader insists on.
set(QORSA_LLD_DIR /usr/lib/llvm-19/bin CACHE PATH "Folder of the ld.lld that links the programs; empty for the system linker")
if(QORSA_LLD_DIR AND EXISTS "${QORSA_LLD_DIR}/ld.lld")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 has no --ld-path: -B puts this ld.lld first in its search.
    set(QORSA_LLD_OPTIONS -fuse-ld=lld "-B${QORSA_LLD_DIR}")
  else()
    set(QORSA_LLD_OPTIONS "--ld-path=${QORSA_LLD_DIR}/ld.lld")
  endif()
  set(CMAKE_REQUIRED_LINK_OPTIONS ${QORSA_LLD_OPTIONS})
  check_linker_flag(CXX "-Wl,--version" QORSA_LINKER_LLD)
  if(QORSA_LINKER_LLD)
    target_link_options(qorsa_options INTERFACE ${QORSA_LLD_OPTIONS})
  else()
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
  endif()
endif()
if(QORSA_SANITIZE)
  target_compile_options(qorsa_options INTERFACE ${QORSA_SANITIZE_FLAGS})
  target_link_options(qorsa_options INTERFACE -fsanitize=address,undefined)
  # Line tables are all a sanitizer report needs for file:line, and they compile faster than
  # full debug info. -DQORSA_SANITIZE_DEBUG_INFO=-g gives a debugger its variables.
  set(QORSA_SANITIZE_DEBUG_INFO -g1 CACHE STRING "Debug-info flag of the sanitizer build")
  target_compile_options(qorsa_options INTERFACE ${QORSA_SANITIZE_DEBUG_INFO})
  # The sanitizers' static data holds a pointer for every check, and each pointer needs a
  # relocation: packed, they take a quarter less of every test program. Only the link changes,
  # so the compiler cache keeps hitting. Never shipped, so the newer loader it needs is no cost.
  check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" QORSA_LINKER_PACKS_RELOCS)
  if(QORSA_LINKER_PACKS_RELOCS)
    target_link_options(qorsa_options INTERFACE "-Wl,-z,pack-relative-relocs")
  endif()
  check_linker_flag(CXX "-Wl,--compress-debug-sections=zlib" QORSA_LINKER_COMPRESSES_DEBUG)
  if(QORSA_LINKER_COMPRESSES_DEBUG)
    target_link_options(qorsa_options INTERFACE "-Wl,--compress-debug-sections=zlib")
  endif()
endif()

# The test build links our own libraries as shared ones: touching one source then relinks that
# one library, not the hundreds of programs that link it. A program relinks only when its own
# objects change; a shared library's new code is picked up at load time. Release links static.
option(QORSA_SHARED_LIBS "Link the project's libraries as shared libraries (scripts/test)" OFF)
if(QORSA_SHARED_LIBS)
  set(QORSA_LIBRARY_TYPE SHARED)
  set(CMAKE_LINK_DEPENDS_NO_SHARED ON)
  # One folder for them all: the loader tries every folder of a program's run path for every
  # library, and a folder per package made a test program's start a thousand failed opens.
  set(CMAKE_LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/lib")
  # A library's calls to its own functions bind when it is linked, not at every program start:
  # the loader's symbol lookups were most of a test process's start.
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,-Bsymbolic-functions")
else()
  set(QORSA_LIBRARY_TYPE STATIC)
endif()

# Every target finds cmake/json/nlohmann/json.hpp before the system's: it declares the common
# JSON instances extern, and qorsa_json, which every other target links, holds them.
target_include_directories(qorsa_options INTERFACE ${PROJECT_SOURCE_DIR}/cmake/json)
add_library(qorsa_json ${QORSA_LIBRARY_TYPE} ${PROJECT_SOURCE_DIR}/cmake/json/instances.cpp)
target_link_libraries(qorsa_json PRIVATE qorsa_options nlohmann_json::nlohmann_json)
target_link_libraries(qorsa_options INTERFACE "$<$<NOT:$<STREQUAL:$<TARGET_PROPERTY:NAME>,qorsa_json>>:qorsa_json>")

# Thin archives name their objects instead of holding a copy: a package's objects are on disk
# once, not twice. The archives never leave the build directory.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "MSVC")
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()
if(QORSA_FUZZ)
  # Every package is instrumented for coverage; only the fuzz programs link libFuzzer's main.
  target_compile_options(qorsa_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(qorsa_options INTERFACE -fsanitize=address,undefined)
  # clang mangles some of fmt's templates unlike the g++ that built Debian's libfmt.
  target_compile_definitions(qorsa_options INTERFACE FMT_HEADER_ONLY)
endif()

# Options for generated code: no sanitizer instrumentation and no debug info, since it is the
# bulk of the compile time and none of it is ours to debug.
add_library(qorsa_generated_options INTERFACE)
target_include_directories(qorsa_generated_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
target_compile_options(qorsa_generated_options INTERFACE -g0 -w)
if(QORSA_SANITIZE)
  target_link_options(qorsa_generated_options INTERFACE -fsanitize=address,undefined)
endif()

# Hand-written sources of one target compile in batches of up to eight, so that the heavy
# headers they share (gtest, protobuf, gRPC, json) are parsed once per batch instead of once per
# source. A batch includes its sources by their path from the source root: a clone in another
# folder compiles the very same text, and the compiler cache hits. Generated sources stay apart,
# since their file-level names repeat.
set(QORSA_UNITY_BATCH 8 CACHE STRING "Sources per batch of the batched build")
function(qorsa_unity target)
  if(NOT QORSA_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  set(own "")
  set(rels "")
  foreach(src ${srcs})
    get_source_file_property(generated "${src}" GENERATED)
    # SKIP_UNITY_BUILD_INCLUSION keeps a source that is slow on its own out of the batches, so
    # that touching one of its neighbours does not compile it again.
    get_source_file_property(alone "${src}" SKIP_UNITY_BUILD_INCLUSION)
    if(generated OR alone OR NOT src MATCHES "\\.(cpp|cc)$")
      continue()
    endif()
    if(IS_ABSOLUTE "${src}")
      set(abs "${src}")
    else()
      set(abs "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    string(FIND "${abs}" "${PROJECT_BINARY_DIR}/" inBuild)
    string(FIND "${abs}" "${PROJECT_SOURCE_DIR}/" inSource)
    if(inBuild EQUAL 0 OR NOT inSource EQUAL 0)
      continue()
    endif()
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    list(APPEND own "${src}")
    list(APPEND rels "${rel}")
  endforeach()
  list(LENGTH own n)
  if(n LESS 2)
    return()
  endif()
  set(batches "")
  set(content "")
  set(i 0)
  foreach(rel ${rels})
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR i "${i} + 1")
    math(EXPR rest "${i} % ${QORSA_UNITY_BATCH}")
    if(rest EQUAL 0 OR i EQUAL n)
      list(LENGTH batches index)
      set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_batch${index}.cpp")
      file(CONFIGURE OUTPUT "${file}" CONTENT "${content}" @ONLY)
      list(APPEND batches "${file}")
      set(content "")
    endif()
  endforeach()
  set_source_files_properties(${own} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${batches})
endfunction()

# The test programs share one precompiled gtest and gmock, about two seconds of parsing per test
# unit otherwise. Every test unit compiles with the flags of qorsa_options alone, so one PCH fits
# them all; a mismatch would be a -Winvalid-pch error, not a silent slow build. The compiler
# cache hashes the PCH itself, and is told that the defines and time macros it holds, and its
# fresh timestamps, are no reason to skip the cache.
option(QORSA_TEST_PCH "Precompile gtest and gmock for the test programs" ON)
if(QORSA_TESTS AND QORSA_TEST_PCH AND NOT QORSA_FUZZ)
  add_library(qorsa_test_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp")
  target_link_libraries(qorsa_test_pch PRIVATE qorsa_options GTest::gmock GTest::gtest)
  target_precompile_headers(qorsa_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  # Most test programs get -pthread from gRPC's flags, and _REENTRANT must agree with the PCH's.
  target_compile_options(qorsa_test_pch PRIVATE -pthread)
  set(QORSA_PCH_LAUNCHER "")
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    find_program(QORSA_ENV_PROGRAM env REQUIRED)
    set(QORSA_PCH_LAUNCHER
        "${QORSA_ENV_PROGRAM}"
        "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
        ${CMAKE_CXX_COMPILER_LAUNCHER})
    set_property(TARGET qorsa_test_pch PROPERTY CXX_COMPILER_LAUNCHER ${QORSA_PCH_LAUNCHER})
  endif()
  # Tests of the local API (qorsa_test API_PCH) share one that holds its generated gRPC code as
  # well: g++ instantiates the service's handler templates as it parses that header, about 30
  # CPU seconds for every unit that includes it, and once here.
  add_library(qorsa_test_api_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp")
  target_link_libraries(qorsa_test_api_pch PRIVATE qorsa_options pkg_proto_servicebase GTest::gmock GTest::gtest)
  target_precompile_headers(qorsa_test_api_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                            [["pkg/proto/qorsad/qorsad.grpc.pb.h"]])
  target_compile_options(qorsa_test_api_pch PRIVATE -pthread)
  if(QORSA_PCH_LAUNCHER)
    set_property(TARGET qorsa_test_api_pch PROPERTY CXX_COMPILER_LAUNCHER ${QORSA_PCH_LAUNCHER})
  endif()
endif()

# The libraries of the local API's client and server (qorsa_package API_PCH) share a precompiled
# qorsad.grpc.pb.h of their own, built with a library's flags.
option(QORSA_API_PCH "Precompile the local API's generated gRPC header for the libraries that include it" ON)
if(QORSA_API_PCH AND NOT QORSA_FUZZ)
  add_library(qorsa_api_pch OBJECT "${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp")
  set_target_properties(qorsa_api_pch PROPERTIES POSITION_INDEPENDENT_CODE ${QORSA_SHARED_LIBS})
  target_link_libraries(qorsa_api_pch PRIVATE qorsa_options pkg_proto_servicebase)
  target_precompile_headers(qorsa_api_pch PRIVATE [["pkg/proto/qorsad/qorsad.grpc.pb.h"]])
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    find_program(QORSA_ENV_PROGRAM env REQUIRED)
    set(QORSA_API_PCH_LAUNCHER
        "${QORSA_ENV_PROGRAM}"
        "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
        ${CMAKE_CXX_COMPILER_LAUNCHER})
    set_property(TARGET qorsa_api_pch PROPERTY CXX_COMPILER_LAUNCHER ${QORSA_API_PCH_LAUNCHER})
  endif()
endif()

function(qorsa_target_name out dir)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# qorsa_package(SOURCES a.cpp ... DEPS target ... [API_PCH]): the package's library, named after its
# directory. Without SOURCES the package is header-only (an INTERFACE library). API_PCH: its
# sources include the local API's qorsad.grpc.pb.h, which then comes precompiled.
function(qorsa_package)
  cmake_parse_arguments(P "API_PCH" "" "SOURCES;DEPS" ${ARGN})
  qorsa_target_name(name "${CMAKE_CURRENT_SOURCE_DIR}")
  if(P_SOURCES)
    add_library(${name} ${QORSA_LIBRARY_TYPE} ${P_SOURCES})
    target_link_libraries(${name} PUBLIC qorsa_options ${P_DEPS})
    qorsa_unity(${name})
    if(P_API_PCH AND TARGET qorsa_api_pch)
      target_precompile_headers(${name} REUSE_FROM qorsa_api_pch)
      target_link_libraries(${name} PRIVATE pkg_proto_servicebase)
      if(QORSA_API_PCH_LAUNCHER)
        set_property(TARGET ${name} PROPERTY CXX_COMPILER_LAUNCHER ${QORSA_API_PCH_LAUNCHER})
      endif()
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE qorsa_options ${P_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QORSA_PACKAGES ${name})
  set(QORSA_PACKAGE ${name} PARENT_SCOPE)
endfunction()

# qorsa_test(SOURCES a_test.cpp ... DEPS target ... [TIMEOUT seconds] [CASES] [API_PCH]): one
# GoogleTest binary for the package of the current directory, linked with that package,
# registered with CTest. API_PCH: its sources include the local API's qorsad.grpc.pb.h, which then
# comes precompiled.
# Starting a test program costs up to a second of CPU in the sanitizer build, most of it loading
# its shared libraries, so a program of quick tests runs as one CTest test (10 minutes at most).
# Programs whose tests are slow run case by case, each case its own CTest test of 120 s unless
# TIMEOUT says otherwise, so that they spread over the cores: those that drive the built programs
# (they link tools_e2e), those given a TIMEOUT, and those marked CASES.
function(qorsa_test)
  if(NOT QORSA_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "API_PCH;CASES" "NAME;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(T_TIMEOUT OR "tools_e2e" IN_LIST T_DEPS OR "tools_e2e_tmux" IN_LIST T_DEPS)
    set(T_CASES TRUE)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  qorsa_target_name(pkg "${CMAKE_CURRENT_SOURCE_DIR}")
  if(T_NAME)
    set(name "${T_NAME}")
  else()
    set(name "${pkg}_test")
  endif()
  add_executable(${name} ${T_SOURCES})
  set(deps ${T_DEPS})
  if(TARGET ${pkg})
    list(APPEND deps ${pkg})
  endif()
  target_link_libraries(${name} PRIVATE qorsa_options ${deps} GTest::gmock GTest::gtest_main)
  qorsa_unity(${name})
  if(TARGET qorsa_test_pch)
    if(T_API_PCH)
      target_precompile_headers(${name} REUSE_FROM qorsa_test_api_pch)
      target_link_libraries(${name} PRIVATE pkg_proto_servicebase)
    else()
      target_precompile_headers(${name} REUSE_FROM qorsa_test_pch)
    endif()
    target_compile_options(${name} PRIVATE -pthread)
    if(QORSA_PCH_LAUNCHER)
      set_property(TARGET ${name} PROPERTY CXX_COMPILER_LAUNCHER ${QORSA_PCH_LAUNCHER})
    endif()
  endif()
  if(T_CASES)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# Adds every directory below the given roots that holds a CMakeLists.txt, parents first.
function(qorsa_add_packages)
  set(found "")
  foreach(root ${ARGN})
    if(EXISTS "${PROJECT_SOURCE_DIR}/${root}")
      file(GLOB_RECURSE lists RELATIVE "${PROJECT_SOURCE_DIR}" CONFIGURE_DEPENDS
           "${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt")
      list(APPEND found ${lists})
    endif()
  endforeach()
  list(SORT found)
  foreach(l ${found})
    get_filename_component(d "${l}" DIRECTORY)
    add_subdirectory("${d}")
  endforeach()
endfunction()

# qorsa_link_static(<executable> LIBS <name>...): links the system's static archives into the
# executable in place of the shared libraries that its dependencies name by path, and of
# -l<name> for the names given. For short-lived programs, whose start would otherwise go to the
# dynamic loader. Nothing is built twice: only the executable's link line changes. The C++
# runtime stays shared, since libfmt (shipped shared only) brings it anyway.
function(qorsa_link_static target)
  if(QORSA_SHARED_LIBS)
    # Our shared libraries load the system's shared protobuf and gRPC; a static copy in the
    # program beside them would register every message twice.
    return()
  endif()
  cmake_parse_arguments(S "" "" "LIBS" ${ARGN})
  set_property(TARGET ${target} PROPERTY CXX_LINKER_LAUNCHER
               bash "${PROJECT_SOURCE_DIR}/cmake/link-static.sh" ${S_LIBS} --)
endfunction()

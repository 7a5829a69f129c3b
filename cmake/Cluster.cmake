# Shared build rules: warning flags, sanitizers, and helpers that declare the
# libraries, programs and tests of the tree in one way.

set(CLUSTER_CXX_FLAGS -Wall -Wextra -Wformat=2 -Werror=format-security -fno-exceptions)
set(CLUSTER_C_FLAGS -Wall -Wextra -Wformat=2 -Werror=format-security)

if(CLUSTER_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

set(CLUSTER_COMMON_DEFS _FORTIFY_SOURCE=2 _GNU_SOURCE "CLUSTER_ROOT_PREFIX=\"${CLUSTER_ROOT}\"")
if(CLUSTER_TEST_SEAMS)
  list(APPEND CLUSTER_COMMON_DEFS CLUSTER_TEST_SEAMS=1)
endif()

function(cluster_flags target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${CLUSTER_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${CLUSTER_C_FLAGS}>)
  target_compile_definitions(${target} PRIVATE ${CLUSTER_COMMON_DEFS})
endfunction()

# cluster_library(NAME [DEPS targets...] [SOURCES files...] [EXCLUDE files...]
#                 [PUBLIC_HEADERS headers...]): a static library of every .cc and
# .c file in the calling folder (or of SOURCES, less EXCLUDE).
#
# PUBLIC_HEADERS names the library's interface for programs outside the tree:
# only these headers are installed (into include/), so list exactly what other
# programs include, and every header those include in turn. A name is
# relative to the calling folder, or an absolute path (a generated header,
# such as the RPCGEN_<name>_HEADER of cluster_rpcgen). Each must be a C header
# (C++ only inside extern "C" guards). Every other header of the folder is
# internal: it stays in the source tree, where the tree's own targets still
# find it through the folder's include path. A listed header that does not
# exist stops the configuration. The install test checks that exactly the
# listed headers of every library are installed.
function(cluster_library name)
  cmake_parse_arguments(A "" "" "DEPS;SOURCES;EXCLUDE;PUBLIC_HEADERS" ${ARGN})
  if(A_SOURCES)
    set(srcs ${A_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc
         ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  foreach(x IN LISTS A_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  set(hdrs "")
  foreach(h IN LISTS A_PUBLIC_HEADERS)
    cmake_path(ABSOLUTE_PATH h BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${h} AND NOT h MATCHES "^${CMAKE_BINARY_DIR}/")
      message(FATAL_ERROR "${name}: public header ${h} does not exist")
    endif()
    list(APPEND hdrs ${h})
    cmake_path(GET h FILENAME base)
    set_property(GLOBAL APPEND PROPERTY CLUSTER_PUBLIC_HEADERS ${base})
  endforeach()
  add_library(${name} STATIC ${srcs})
  cluster_flags(${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:include>)
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
  install(TARGETS ${name} ARCHIVE DESTINATION lib)
  if(hdrs)
    install(FILES ${hdrs} DESTINATION include)
  endif()
  set_property(GLOBAL APPEND PROPERTY CLUSTER_LIBRARIES ${name})
  # A deferred call's arguments are read when it runs: pass the name as text.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL cluster_pkgconfig [[${name}]])")
endfunction()

# Installs lib/pkgconfig/NAME.pc for a library of cluster_library, so that
# programs built outside this tree get its flags and every library it needs,
# in link order. The libraries are C++ inside, so a C program links the C++
# runtime too. Run once every folder has been read, so that links added to the
# target after cluster_library count as well.
function(cluster_pkgconfig name)
  get_target_property(deps ${name} LINK_LIBRARIES)
  if(NOT deps)
    set(deps "")
  endif()
  get_property(ours GLOBAL PROPERTY CLUSTER_LIBRARIES)
  set(requires "")
  set(libs "")
  foreach(d IN LISTS deps)
    set(module "")
    if(d MATCHES "^PkgConfig::(.+)$")  # pkg_check_modules keeps the module's name
      set(module "$CACHE{${CMAKE_MATCH_1}_MODULE_NAME}")
    endif()
    if(module)
      list(APPEND requires ${module})
    elseif(d IN_LIST ours)
      list(APPEND requires ${d})
    elseif(TARGET ${d})
      get_target_property(type ${d} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")  # header-only ones need nothing
        message(WARNING "${name}.pc: ${d} is not an installed library")
      endif()
    elseif(d MATCHES "::|^\\$<")
      message(WARNING "${name}.pc: cannot express ${d}")
    else()
      string(REGEX REPLACE "^-l" "" d "${d}")
      string(APPEND libs " -l${d}")
    endif()
  endforeach()
  list(JOIN requires " " requires)
  set(pc "${CMAKE_BINARY_DIR}/pkgconfig/${name}.pc")
  file(WRITE ${pc} "prefix=\${pcfiledir}/../..
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: ${name}
Description: cluster node administration stack, library ${name}
Version: 0
Requires: ${requires}
Cflags: -I\${includedir}
Libs: -L\${libdir} -l${name}${libs} -lstdc++
")
  install(FILES ${pc} DESTINATION lib/pkgconfig)
endfunction()

# cluster_program(NAME SOURCES files... [DEPS targets...] [INSTALL])
function(cluster_program name)
  cmake_parse_arguments(A "INSTALL" "OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  cluster_flags(${name})
  if(A_DEPS)
    target_link_libraries(${name} PRIVATE ${A_DEPS})
  endif()
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  if(A_INSTALL)
    install(TARGETS ${name} RUNTIME DESTINATION bin)
  endif()
endfunction()

# cluster_test(NAME [SOURCES files...] [DEPS targets...] [LABELS ...]): one GoogleTest
# executable per library; by default every *_test.cc of the calling folder.
function(cluster_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(A_SOURCES)
    set(srcs ${A_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  endif()
  add_executable(${name} ${srcs})
  cluster_flags(${name})
  target_link_libraries(${name} PRIVATE cluster_testsupport ${A_DEPS} GTest::gtest GTest::gtest_main)
  include(GoogleTest)
  set(props TIMEOUT 300)
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# cluster_rpcgen(NAME XFILE): runs rpcgen on the protocol definition XFILE of
# the calling folder at build time and declares, from its output in the build
# tree (never committed, never edited):
#   NAME_proto  the generated header NAME.h and the RPC library (interface);
#   NAME_xdr    the XDR routines, compiled as C (object library);
#   NAME_clnt   the client stubs, one static result record each (no -M);
#   NAME_svc    the server dispatch routine without a main (-m), for stand-ins.
# A library takes the objects it serves into itself with
# target_sources(LIB PRIVATE $<TARGET_OBJECTS:NAME_xdr>) and links NAME_proto.
# The generated header's path is left in RPCGEN_<NAME>_HEADER of the calling
# folder; a library whose interface includes it lists it in its
# PUBLIC_HEADERS.
function(cluster_rpcgen name xfile)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TIRPC REQUIRED IMPORTED_TARGET GLOBAL libtirpc)
  find_program(RPCGEN rpcgen REQUIRED)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/rpcgen)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${xfile})
  file(MAKE_DIRECTORY ${out})
  # rpcgen names the header it includes after its input: work on a copy called
  # NAME.x, and remove old output first (rpcgen refuses to overwrite it).
  set(kinds h xdr clnt svc)
  set(flags_h -h)
  set(flags_xdr -c)
  set(flags_clnt -l)
  set(flags_svc -m)
  set(file_h ${name}.h)
  set(file_xdr ${name}_xdr.c)
  set(file_clnt ${name}_clnt.c)
  set(file_svc ${name}_svc.c)
  # One command makes every output, so that no two builds of the copy run at
  # once; the generator target stands for all of them, so that a target of
  # another folder that compiles a generated file itself (a fuzzer) can wait
  # for it.
  set(outputs "")
  set(steps COMMAND ${CMAKE_COMMAND} -E copy ${src} ${out}/${name}.x)
  foreach(k IN LISTS kinds)
    list(APPEND outputs ${out}/${file_${k}})
    list(APPEND steps COMMAND ${CMAKE_COMMAND} -E rm -f ${out}/${file_${k}}
                      COMMAND ${RPCGEN} ${flags_${k}} -o ${file_${k}} ${name}.x)
  endforeach()
  add_custom_command(OUTPUT ${outputs} ${steps}
    WORKING_DIRECTORY ${out}
    DEPENDS ${src}
    COMMENT "rpcgen ${xfile}"
    VERBATIM)
  add_custom_target(${name}_gen DEPENDS ${outputs})
  add_library(${name}_proto INTERFACE)
  add_dependencies(${name}_proto ${name}_gen)
  target_include_directories(${name}_proto INTERFACE
    $<BUILD_INTERFACE:${out}> $<INSTALL_INTERFACE:include>)
  target_link_libraries(${name}_proto INTERFACE PkgConfig::TIRPC)
  foreach(k xdr clnt svc)
    add_library(${name}_${k} OBJECT ${out}/${file_${k}} ${out}/${file_h})
    target_link_libraries(${name}_${k} PUBLIC ${name}_proto)
    add_dependencies(${name}_${k} ${name}_gen)  # generated once, before any use
    target_compile_definitions(${name}_${k} PRIVATE ${CLUSTER_COMMON_DEFS})
    # Generated code: its unused locals are rpcgen's, not ours.
    target_compile_options(${name}_${k} PRIVATE -w)
    set_target_properties(${name}_${k} PROPERTIES LINKER_LANGUAGE C)
  endforeach()
  set(RPCGEN_${name}_HEADER ${out}/${file_h} PARENT_SCOPE)
endfunction()

# Writes the names of every library's public headers, one a line, to
# public_headers.txt in the build tree, for the install test. Run once every
# folder has been read.
function(cluster_public_manifest)
  get_property(names GLOBAL PROPERTY CLUSTER_PUBLIC_HEADERS)
  list(SORT names)
  list(JOIN names "\n" text)
  file(WRITE ${CMAKE_BINARY_DIR}/public_headers.txt "${text}\n")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL cluster_public_manifest)

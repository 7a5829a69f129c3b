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

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Installed headers live in one folder of their own under the include
# directory, so that none of them clashes with another package's: programs
# write #include <cluster_admin/ccdlib.h>, and the installed headers include
# each other with quotes inside that folder.
set(CLUSTER_INCLUDE_SUBDIR cluster_admin)

# The RPC library, looked up once for every target of the tree.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TIRPC REQUIRED IMPORTED_TARGET GLOBAL libtirpc)

# cluster_public_dir(TARGET HEADERS... OUT var): a folder of the build tree
# holding links to exactly HEADERS (names relative to the calling folder, or
# absolute), for TARGET's users to include. A library's own folder stays on
# its private include path, so that its internal headers are seen only by the
# targets that ask for them (NAME_internal).
function(cluster_public_dir target)
  cmake_parse_arguments(A "" "OUT" "HEADERS" ${ARGN})
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/public/${target})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir})
  set(abs "")
  foreach(h IN LISTS A_HEADERS)
    cmake_path(ABSOLUTE_PATH h BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT EXISTS ${h} AND NOT h MATCHES "^${CMAKE_BINARY_DIR}/")
      message(FATAL_ERROR "${target}: public header ${h} does not exist")
    endif()
    cmake_path(GET h FILENAME base)
    file(CREATE_LINK ${h} ${dir}/${base} SYMBOLIC)
    list(APPEND abs ${h})
  endforeach()
  set(${A_OUT} ${dir} PARENT_SCOPE)
  set(${A_OUT}_FILES ${abs} PARENT_SCOPE)
endfunction()

# cluster_library(NAME SOURCES files... [DEPS targets...] [PUBLIC_HEADERS headers...]
#                 [INTERNALS targets...] [OUTPUT_NAME name] [EXPORT_NAME name]
#                 [INTERNAL]):
# a static library of SOURCES (listed, never globbed).
#
# PUBLIC_HEADERS names the library's interface for programs outside the tree:
# only these headers are installed (into include/cluster_admin/), so list
# exactly what other programs include, and every header those include in
# turn. A name is relative to the calling folder, or an absolute path (a
# generated header, such as the RPCGEN_<name>_HEADER of cluster_rpcgen). Each
# must be a C header (C++ only inside extern "C" guards). They are the only
# headers of the folder on the library's public include path; the folder
# itself is on its private one. A target of the tree that needs the folder's
# internal headers (the library's tests, a tool working on the engine) links
# NAME_internal, which adds the folder. A listed header that does not exist
# stops the configuration. The install test checks that exactly the listed
# headers of every library are installed. INTERNALS names libraries of the
# tree (also in DEPS) whose internal headers this one's sources include (the
# message mechanics of cluster, the engine's records): their folders go on the
# private include path only.
#
# The archive installs as lib<OUTPUT_NAME>.a (default cluster_NAME), with a
# pkg-config module of the same name spelt with '-' (cluster-NAME.pc) and the
# imported target cluster_admin::<EXPORT_NAME> (default NAME) of the CMake
# package. INTERNAL: a library only the tree's own programs link; nothing of
# it installs.
function(cluster_library name)
  cmake_parse_arguments(A "INTERNAL" "OUTPUT_NAME;EXPORT_NAME" "DEPS;SOURCES;PUBLIC_HEADERS;INTERNALS"
                        ${ARGN})
  if(NOT A_SOURCES)
    message(FATAL_ERROR "cluster_library(${name}): list its SOURCES")
  endif()
  if(NOT A_OUTPUT_NAME)
    set(A_OUTPUT_NAME cluster_${name})
  endif()
  if(NOT A_EXPORT_NAME)
    set(A_EXPORT_NAME ${name})
  endif()
  cluster_public_dir(${name} HEADERS ${A_PUBLIC_HEADERS} OUT pubdir)
  add_library(${name} STATIC ${A_SOURCES})
  cluster_flags(${name})
  target_include_directories(${name}
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
    PUBLIC $<BUILD_INTERFACE:${pubdir}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
  foreach(d IN LISTS A_INTERNALS)
    target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${d},SOURCE_DIR>)
  endforeach()
  add_library(${name}_internal INTERFACE)
  target_include_directories(${name}_internal INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}_internal INTERFACE ${name})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME}
                                           EXPORT_NAME ${A_EXPORT_NAME})
  if(A_INTERNAL)
    return()
  endif()
  foreach(h IN LISTS pubdir_FILES)
    cmake_path(GET h FILENAME base)
    set_property(GLOBAL APPEND PROPERTY CLUSTER_PUBLIC_HEADERS ${base})
  endforeach()
  # The archives are C++ inside: a C program that links one through the CMake
  # package links the C++ runtime as well.
  target_link_libraries(${name} INTERFACE "$<INSTALL_INTERFACE:$<$<LINK_LANGUAGE:C>:stdc++>>")
  install(TARGETS ${name} EXPORT cluster_admin_targets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  if(pubdir_FILES)
    install(FILES ${pubdir_FILES}
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${CLUSTER_INCLUDE_SUBDIR}
            COMPONENT development)
  endif()
  set_property(GLOBAL APPEND PROPERTY CLUSTER_LIBRARIES ${name})
  # A deferred call's arguments are read when it runs: pass the name as text.
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL cluster_pkgconfig [[${name}]])")
endfunction()

# cluster_interface(NAME [HEADERS headers...] [DEPS targets...]): a header-only
# part of an installed library's interface (result codes, a protocol's
# header), exported with the CMake package so that the libraries that link it
# can be.
function(cluster_interface name)
  cmake_parse_arguments(A "" "" "HEADERS;DEPS" ${ARGN})
  cluster_public_dir(${name} HEADERS ${A_HEADERS} OUT pubdir)
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE
    $<BUILD_INTERFACE:${pubdir}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  if(A_DEPS)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  install(TARGETS ${name} EXPORT cluster_admin_targets)
endfunction()

# The pkg-config module of one of ours: cluster_ccd -> cluster-ccd.
function(cluster_pc_module target out)
  get_target_property(n ${target} OUTPUT_NAME)
  string(REPLACE "_" "-" n ${n})
  set(${out} ${n} PARENT_SCOPE)
endfunction()

# Installs LIBDIR/pkgconfig/cluster-NAME.pc for a library of cluster_library,
# so that programs built outside this tree get its flags and every library it
# needs, in link order. The archives are static, so every library one of them
# needs is a Requires (a Requires.private would be dropped by a plain
# pkg-config --libs, and the link would fail). The libraries are C++ inside,
# so a C program links the C++ runtime too. Run once every folder has been
# read, so that links added to the target after cluster_library count as well.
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
    elseif(d IN_LIST ours)
      cluster_pc_module(${d} module)
    endif()
    if(module)
      list(APPEND requires ${module})
    elseif(TARGET ${d})
      get_target_property(type ${d} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        # Header-only: its headers are ours, the libraries it names count.
        get_target_property(ideps ${d} INTERFACE_LINK_LIBRARIES)
        foreach(i IN LISTS ideps)
          if(i MATCHES "^PkgConfig::(.+)$")
            list(APPEND requires "$CACHE{${CMAKE_MATCH_1}_MODULE_NAME}")
          endif()
        endforeach()
      else()
        message(WARNING "${name}.pc: ${d} is not an installed library")
      endif()
    elseif(d MATCHES "::|^\\$<")
      message(WARNING "${name}.pc: cannot express ${d}")
    else()
      string(REGEX REPLACE "^-l" "" d "${d}")
      string(APPEND libs " -l${d}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES requires)
  list(JOIN requires " " requires)
  cluster_pc_module(${name} module)
  get_target_property(out ${name} OUTPUT_NAME)
  # Relocatable: the prefix is found from the file's own place, so that
  # cmake --install --prefix and DESTDIR both give a working module.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(prefix "${CMAKE_INSTALL_PREFIX}")
    set(libdir "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(includedir "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
  else()
    set(up "\${pcfiledir}/..")
    string(REPLACE "/" ";" parts "${CMAKE_INSTALL_LIBDIR}")
    foreach(p IN LISTS parts)
      string(APPEND up "/..")
    endforeach()
    set(prefix "${up}")
    set(libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  set(pc "${CMAKE_BINARY_DIR}/pkgconfig/${module}.pc")
  file(WRITE ${pc} "prefix=${prefix}
libdir=${libdir}
includedir=${includedir}

Name: ${module}
Description: cluster node administration stack, library ${name}
Version: ${PROJECT_VERSION}
Requires: ${requires}
Cflags: -I\${includedir}
Libs: -L\${libdir} -l${out}${libs} -lstdc++
")
  install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endfunction()

# cluster_program(NAME SOURCES files... [DEPS targets...] [INTERNALS targets...]
#                 [OUTPUT_NAME name] [INSTALL]): INTERNALS as for cluster_library
# (libraries of the tree whose internal headers the program includes; they
# are linked too). INSTALL puts it in sbin: the installed commands are all
# system administration commands (section 8).
function(cluster_program name)
  cmake_parse_arguments(A "INSTALL" "OUTPUT_NAME" "SOURCES;DEPS;INTERNALS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  cluster_flags(${name})
  if(A_DEPS)
    target_link_libraries(${name} PRIVATE ${A_DEPS})
  endif()
  foreach(d IN LISTS A_INTERNALS)
    target_link_libraries(${name} PRIVATE ${d}_internal)
  endforeach()
  if(A_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${A_OUTPUT_NAME})
  endif()
  if(A_INSTALL)
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT runtime)
    get_target_property(out ${name} OUTPUT_NAME)
    if(NOT out)
      set(out ${name})
    endif()
    set_property(GLOBAL APPEND PROPERTY CLUSTER_COMMANDS ${out})
  endif()
endfunction()

# The CMake package: find_package(cluster_admin) gives cluster_admin::ccd and
# the other libraries as imported targets. Called once, at the end of the top
# folder, when every library has been declared.
function(cluster_install_package)
  set(dest ${CMAKE_INSTALL_LIBDIR}/cmake/cluster_admin)
  install(EXPORT cluster_admin_targets NAMESPACE cluster_admin:: DESTINATION ${dest}
          FILE cluster_adminTargets.cmake COMPONENT development)
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/cluster_adminConfig.cmake.in
    ${CMAKE_BINARY_DIR}/cmake/cluster_adminConfig.cmake INSTALL_DESTINATION ${dest})
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/cluster_adminConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/cmake/cluster_adminConfig.cmake
                ${CMAKE_BINARY_DIR}/cmake/cluster_adminConfigVersion.cmake
          DESTINATION ${dest} COMPONENT development)
endfunction()

# cluster_test(NAME SOURCES files... [DEPS targets...] [LABELS ...]): one GoogleTest
# executable per library. Tests see the internal headers of the libraries in
# DEPS (NAME_internal).
function(cluster_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(NOT A_SOURCES)
    message(FATAL_ERROR "cluster_test(${name}): list its SOURCES")
  endif()
  set(deps "")
  foreach(d IN LISTS A_DEPS)
    if(TARGET ${d}_internal)
      list(APPEND deps ${d}_internal)
    else()
      list(APPEND deps ${d})
    endif()
  endforeach()
  add_executable(${name} ${A_SOURCES})
  cluster_flags(${name})
  target_link_libraries(${name} PRIVATE cluster_testsupport ${deps} GTest::gtest GTest::gtest_main)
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
# A library takes the objects it serves into itself with
# target_sources(LIB PRIVATE $<TARGET_OBJECTS:NAME_xdr>) and links NAME_proto.
# The generated header's path is left in RPCGEN_<NAME>_HEADER of the calling
# folder; a library whose interface includes it lists it in its
# PUBLIC_HEADERS.
function(cluster_rpcgen name xfile)
  find_program(RPCGEN rpcgen REQUIRED)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/rpcgen)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${xfile})
  file(MAKE_DIRECTORY ${out})
  # rpcgen names the header it includes after its input: work on a copy called
  # NAME.x, and remove old output first (rpcgen refuses to overwrite it).
  set(kinds h xdr clnt)
  set(flags_h -h)
  set(flags_xdr -c)
  set(flags_clnt -l)
  set(file_h ${name}.h)
  set(file_xdr ${name}_xdr.c)
  set(file_clnt ${name}_clnt.c)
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
  # The header is installed only where a library lists it; the interface
  # target is exported with the libraries that link it.
  add_library(${name}_proto INTERFACE)
  add_dependencies(${name}_proto ${name}_gen)
  target_include_directories(${name}_proto INTERFACE
    $<BUILD_INTERFACE:${out}> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name}_proto INTERFACE PkgConfig::TIRPC)
  install(TARGETS ${name}_proto EXPORT cluster_admin_targets)
  foreach(k xdr clnt)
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

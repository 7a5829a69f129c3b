# cluster_spawn: the daemon start-and-wait-ready code of tests/support/spawn.h,
# as a static library. Included by the benchmarks, which are built without
# the tests, and by tests/support; the first to include it defines it.
if(NOT TARGET cluster_spawn)
  add_library(cluster_spawn STATIC ${CMAKE_CURRENT_LIST_DIR}/spawn.cc)
  cluster_flags(cluster_spawn)
  target_include_directories(cluster_spawn PUBLIC ${CMAKE_CURRENT_LIST_DIR})
endif()

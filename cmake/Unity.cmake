# Unity (jumbo) builds: the sources of a target compiled a few at a time in one unit. Most of a
# source's compile time is what every source repeats (the standard library's, Boost's and gtest's
# headers and templates); one unit of several sources parses them once.
#
# morvatel_unity(<target> <size>) marks a target; morvatel_unity_apply() then groups the C++ sources
# of every marked target in one call of tools/unity_groups.py, which keeps files whose file-level
# names clash apart, at most <size> files a group. The groups are worked out again whenever one of
# the sources changes (a new helper may clash with a file of its group).
function(morvatel_unity target size)
  set_property(GLOBAL APPEND PROPERTY MORVATEL_UNITY_TARGETS "${target}|${size}")
endfunction()

function(morvatel_unity_apply)
  get_property(marked GLOBAL PROPERTY MORVATEL_UNITY_TARGETS)
  set_property(GLOBAL PROPERTY MORVATEL_UNITY_TARGETS "")
  # One call per group size, each naming all its targets.
  set(sizes "")
  foreach(m IN LISTS marked)
    string(REGEX REPLACE "^.*\\|" "" size "${m}")
    list(APPEND sizes ${size})
  endforeach()
  list(REMOVE_DUPLICATES sizes)
  foreach(size IN LISTS sizes)
    set(args "")
    set(all_srcs "")
    foreach(m IN LISTS marked)
      if(NOT m MATCHES "^(.+)\\|${size}$")
        continue()
      endif()
      set(target ${CMAKE_MATCH_1})
      get_target_property(srcs ${target} SOURCES)
      get_target_property(dir ${target} SOURCE_DIR)
      set(cxx "")
      foreach(s IN LISTS srcs)
        # CMake leaves sources with flags of their own out of the unity units.
        get_source_file_property(defs ${s} TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
        get_source_file_property(opts ${s} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
        if(s MATCHES "\\.cpp$" AND NOT defs AND NOT opts)
          cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir})
          list(APPEND cxx ${s})
        endif()
      endforeach()
      if(cxx)
        list(APPEND args --target ${target} ${cxx})
        list(APPEND all_srcs ${cxx})
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
        # A class in an anonymous namespace is fine in its own source; included into a unity
        # source, GCC warns that classes derived from it in another file do not share its linkage.
        target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
      endif()
    endforeach()
    if(NOT args)
      continue()
    endif()
    execute_process(COMMAND ${MORVATEL_PYTHON} ${CMAKE_SOURCE_DIR}/tools/unity_groups.py ${size} ${args}
                    OUTPUT_VARIABLE groups RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "tools/unity_groups.py failed")
    endif()
    string(REPLACE "\n" ";" groups "${groups}")
    foreach(line IN LISTS groups)
      if(line MATCHES "^([^|]+)\\|(.+)\\|([0-9]+)$")
        set_source_files_properties(${CMAKE_MATCH_2} TARGET_DIRECTORY ${CMAKE_MATCH_1}
                                    PROPERTIES UNITY_GROUP "${CMAKE_MATCH_1}_${CMAKE_MATCH_3}")
      endif()
    endforeach()
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${all_srcs}
                 ${CMAKE_SOURCE_DIR}/tools/unity_groups.py)
  endforeach()
endfunction()

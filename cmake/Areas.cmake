# morvatel_area(<name> <dir> [RECURSE] [EXCLUDE file...])
# Declares the OBJECT library morvatel_<name> from the sources of <dir> and adds it to morvatel_all,
# the interface target that every executable (driver, tests, benchmarks) links.
add_library(morvatel_all INTERFACE)
target_link_libraries(morvatel_all INTERFACE morvatel_deps)

function(morvatel_area name dir)
  cmake_parse_arguments(A "RECURSE" "" "EXCLUDE" ${ARGN})
  if(A_RECURSE)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
  endif()
  foreach(ex IN LISTS A_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${dir}/${ex})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_library(morvatel_${name} OBJECT ${srcs})
  target_link_libraries(morvatel_${name} PUBLIC morvatel_deps)
  if(MORVATEL_SRC_UNITY)
    morvatel_unity(morvatel_${name} ${MORVATEL_SRC_UNITY_SIZE})
  endif()
  target_link_libraries(morvatel_all INTERFACE morvatel_${name} $<TARGET_OBJECTS:morvatel_${name}>)
endfunction()

# morvatel_subdir_areas(<prefix> <dir>): one area <prefix>_<sub> for each folder <dir>/<sub>, so a
# new family or subject folder becomes an area without editing the build. Folders nest: a folder
# inside a family (a caller that grew out of it) is an area of its own, <prefix>_<sub>_<inner>.
# A folder that holds a loadable module (MORVATEL_MODULE_DIRS: it is built as a MODULE library
# of its own, with the libraries no other run may load) is no area.
set(MORVATEL_MODULE_DIRS
  src/algo/models/boosted/xgboost
  src/algo/cnv/hdf5
  src/algo/models/forest/opencv
  src/algo/python/interpreter)
function(morvatel_subdir_areas prefix dir)
  file(GLOB subs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*)
  foreach(sub IN LISTS subs)
    if(IS_DIRECTORY ${sub})
      get_filename_component(n ${sub} NAME)
      if(NOT "${dir}/${n}" IN_LIST MORVATEL_MODULE_DIRS)
        morvatel_area(${prefix}_${n} ${dir}/${n})
        morvatel_subdir_areas(${prefix}_${n} ${dir}/${n})
      endif()
    endif()
  endforeach()
endfunction()

# Unity builds: the sources of a library, and those of a test binary, are
# compiled a few files to one translation unit. Most of a unit's compile time
# here is instantiating and optimising what its headers bring (JSON, fmt,
# gtest and gmock, our fixtures), not its own code, and a unit does that once
# for all its files. Big units cost a little more when one file changes
# (see PELLMOR_UNITY below) and much less in a clean build.
#
# A folder of PELLMOR_UNITY_SIZE (64) files or more has ceil(n/64) units of
# its own, a file's unit fixed by a hash of its name, so a new file there
# moves no other file unless the folder's count of units grows. Smaller
# folders share units: whole folders, in the order of their paths, fill a
# unit of up to 64 files (a unit's fixed cost, the templates every file
# instantiates from the JSON, fmt, gtest and fixture headers and the inline
# functions every unit compiles again, is several seconds, and most folders
# are small); a file added to such a folder can move the folders after it to
# the next unit. Two units of about 20 files each took 13 % more processor
# time apart than as one (two test units 11 %); a clean build's units use up
# to about 2.6 GB of memory each (scripts/test --sanitize, whose instrumented
# units need up to 4.4 GB, configures units of 32 files; run
# scripts/unity-clashes on a build of each size). Two files of one unit must not both define a
# name of internal linkage (an unnamed namespace or `static`), nor one that
# overloads a function another file's header declares: name such helpers
# after what their file does (`launchConflict`, not `conflict`), or share one
# helper that is really the same. When a unit fails with a redefinition or an
# ambiguous call after a file is added, rename one of the two helpers;
# scripts/unity-clashes lists such names from a configured build directory,
# also the overloads the compiler would take quietly. A file that cannot
# share a unit goes into PELLMOR_UNITY_ALONE (none today).
# A unit is recompiled whole when one of its files changes: configure with
# -DPELLMOR_UNITY=OFF for one unit per file while iterating on a few files.
option(PELLMOR_UNITY "Compile the libraries and test binaries a few files to a unit" ON)
set(PELLMOR_UNITY_SIZE 64 CACHE STRING "Files per unity translation unit, on average")
set(PELLMOR_UNITY_ALONE)

function(pellmor_unity target)
  if(NOT PELLMOR_UNITY)
    return()
  endif()
  get_target_property(_srcs ${target} SOURCES)
  get_target_property(_srcdir ${target} SOURCE_DIR)
  set(_dirs)
  foreach(f ${_srcs})
    if(f MATCHES "\\.cpp$")
      get_filename_component(f ${f} ABSOLUTE BASE_DIR ${_srcdir})
      get_filename_component(_dir ${f} DIRECTORY)
      string(MD5 _key "${_dir}")
      list(APPEND _dirs ${_key})
      list(APPEND _files_${_key} ${f})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _dirs)
  # Folders of fewer files than a unit holds share units: whole folders, in
  # the order of their paths, fill a unit until the next would overflow it.
  # The rest are split by a hash of each file's name.
  set(_pack 0)
  set(_packed 0)
  foreach(_key ${_dirs})
    list(LENGTH _files_${_key} _n)
    math(EXPR _units "(${_n} + ${PELLMOR_UNITY_SIZE} - 1) / ${PELLMOR_UNITY_SIZE}")
    set(_packgroup "")
    if(_n LESS PELLMOR_UNITY_SIZE)
      math(EXPR _after "${_packed} + ${_n}")
      if(_packed GREATER 0 AND _after GREATER PELLMOR_UNITY_SIZE)
        math(EXPR _pack "${_pack} + 1")
        set(_packed 0)
      endif()
      math(EXPR _packed "${_packed} + ${_n}")
      set(_packgroup "${target}_${_pack}")
    endif()
    foreach(f ${_files_${_key}})
      file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${f})
      if(_rel IN_LIST PELLMOR_UNITY_ALONE)
        continue()
      endif()
      if(_packgroup)
        set_property(SOURCE ${f} PROPERTY UNITY_GROUP "${_packgroup}")
        continue()
      endif()
      get_filename_component(_name ${f} NAME)
      string(MD5 _hash "${_name}")
      string(SUBSTRING ${_hash} 0 6 _hash)
      math(EXPR _unit "0x${_hash} % ${_units}")
      string(SUBSTRING ${_key} 0 8 _dirtag)
      set_property(SOURCE ${f} PROPERTY UNITY_GROUP "${_dirtag}_${_unit}")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # g++ takes a file included into a unit for a header, where a class of a
  # named namespace with a member of an unnamed one would be a fault; in a
  # unit that is the file's own class, as when it is compiled alone.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Unity builds: the sources of a library, and those of a test binary, are
# compiled a few files to one translation unit. Most of a unit's compile time
# here is instantiating and optimising what its headers bring (JSON, fmt,
# gtest and gmock, our fixtures), not its own code, and a unit does that once
# for all its files: on two cores this cuts the libraries' part of a clean
# build by about 40% and the tests' part by about two thirds.
#
# A file's unit is fixed by its folder and a hash of its name (a folder of n
# files has ceil(n/8) units), so a new file moves no other file unless the
# folder's count of units grows. Two files of one unit must not both define a
# name of internal linkage (an unnamed namespace or `static`): the files
# below clash so with another file of their folder and are compiled on their
# own. When a unit fails with a redefinition or an ambiguous call after a
# file is added, add one of the two files here (or rename its helper);
# scripts/unity-clashes lists such names from a configured build directory,
# also the overloads the compiler would take quietly.
# A unit is recompiled whole when one of its files changes: configure with
# -DPELLMOR_UNITY=OFF for one unit per file while iterating on a few files.
option(PELLMOR_UNITY "Compile the libraries and test binaries a few files to a unit" ON)
set(PELLMOR_UNITY_FILES 8 CACHE STRING "Files per unity translation unit, on average")
set(PELLMOR_UNITY_ALONE
  cmd/pellmor/commands/bus_pair.cpp
  cmd/pellmor/commands/bus_unpair.cpp
  cmd/pellmor/commands/messages_rewake.cpp
  cmd/pellmor/commands/runtime.cpp
  internal/base/url.cpp
  internal/pellmorbus/codex/receipt.cpp
  internal/pellmorbus/home/accounts.cpp
  internal/pellmorbus/home/bus_config.cpp
  internal/pellmorbus/home/daemon_auth.cpp
  internal/pellmorbus/home/daemon_auth_test.cpp
  internal/pellmorbus/home/daemon_auth_update.cpp
  internal/pellmorbus/manager/daily_reset.cpp
  internal/pellmorbus/manager/docker_recovery.cpp
  internal/pellmorbus/manager/launch.cpp
  internal/pellmorbus/manager/nudge.cpp
  internal/pellmorbus/manager/principal.cpp
  internal/pellmorbus/manager/reconcile.cpp
  internal/pellmorbus/manager/relaunch.cpp
  internal/pellmorbus/manager/reset_complete.cpp
  internal/pellmorbus/manager/runtime_verification.cpp
  internal/pellmorbus/manager/session_ops.cpp
  internal/pellmorbus/manager/startup_instruction.cpp
  internal/pellmorbus/messages/activity.cpp
  internal/pellmorbus/messages/cloud_duplicate_replay.cpp
  internal/pellmorbus/messages/cloud_mutations.cpp
  internal/pellmorbus/messages/cloud_settle.cpp
  internal/pellmorbus/messages/cloud_settle_test.cpp
  internal/pellmorbus/messages/cloud_undelivered.cpp
  internal/pellmorbus/messages/wait.cpp
  internal/pellmorbus/notify/journal.cpp
  internal/pellmorbus/notify/journal_wait.cpp
  internal/pellmorbus/notify/metadata_lease_test.cpp
  internal/pellmorbus/notify/metadata_test.cpp
  internal/pellmorbus/pairing/device_code.cpp
  internal/pellmorbus/pairing/sign_in.cpp
  internal/pellmorbus/pairing/unpair.cpp
  internal/pellmorbus/protocol/gate.cpp
  internal/pellmorbus/protocol/gate_test.cpp
  internal/pellmorbus/protocol/handshake_test.cpp
  internal/pellmorbus/protocol/profiles.cpp
  internal/pellmorbus/store/codex_attempts_test.cpp
  internal/pellmorbus/store/migrate.cpp
  internal/pellmorbus/store/repair_test.cpp
  internal/pellmorsync/engine/login.cpp
  internal/pellmorsync/engine/logout_test.cpp
  internal/pellmorsync/engine/projection_file.cpp
  internal/pellmorsync/engine/push_journal_test.cpp
  internal/pellmorsync/engine/sync_pass_test.cpp
  internal/pellmorsync/files/managed_dir.cpp
  internal/pellmorsync/files/sync_root.cpp
  internal/testing/fake_service.cpp
  internal/testing/fake_service_notify.cpp
  internal/testing/fake_service_sync_login.cpp
  internal/testing/fake_service_sync_push.cpp
  internal/testing/tls_listener.cpp
)

function(pellmor_unity target)
  if(NOT PELLMOR_UNITY)
    return()
  endif()
  get_target_property(_srcs ${target} SOURCES)
  set(_dirs)
  foreach(f ${_srcs})
    if(f MATCHES "\\.cpp$")
      get_filename_component(_dir ${f} DIRECTORY)
      string(MD5 _key "${_dir}")
      list(APPEND _dirs ${_key})
      list(APPEND _files_${_key} ${f})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _dirs)
  foreach(_key ${_dirs})
    list(LENGTH _files_${_key} _n)
    math(EXPR _units "(${_n} + ${PELLMOR_UNITY_FILES} - 1) / ${PELLMOR_UNITY_FILES}")
    foreach(f ${_files_${_key}})
      file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${f})
      if(_rel IN_LIST PELLMOR_UNITY_ALONE)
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

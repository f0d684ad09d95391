# How the executables link the libraries of their own field.
#
# A command process starts in a few milliseconds only when the dynamic loader
# has little to map and relocate, so the `pellmor` executable links RE2,
# SQLite, OpenSSL, zlib and libarchive from their static archives (where the
# system ships them) and the C++ runtime statically (fmt, which ships no
# archive, is compiled in): it then needs only the C library and libm. Test
# and benchmark binaries keep the shared libraries: their links stay quick. A
# target opts in with the target property PELLMOR_STATIC_DEPS.
option(PELLMOR_STATIC_LINK "Link the pellmor executable against static archives where available" ON)

# pellmor_dependency(<name> <shared target> <archive file name>): an interface
# target pellmor_dep_<name> that links the archive into targets with
# PELLMOR_STATIC_DEPS set and the shared library into every other.
function(pellmor_dependency name shared archive)
  if(NOT TARGET ${shared})
    return()
  endif()
  add_library(pellmor_dep_${name} INTERFACE)
  find_library(PELLMOR_ARCHIVE_${name} NAMES ${archive})
  if(PELLMOR_STATIC_LINK AND PELLMOR_ARCHIVE_${name})
    target_link_libraries(pellmor_dep_${name} INTERFACE
      "$<IF:$<BOOL:$<TARGET_PROPERTY:PELLMOR_STATIC_DEPS>>,${PELLMOR_ARCHIVE_${name}},${shared}>")
    # Compiles see the headers of the shared target either way.
    target_include_directories(pellmor_dep_${name} INTERFACE
      $<TARGET_PROPERTY:${shared},INTERFACE_INCLUDE_DIRECTORIES>)
  else()
    target_link_libraries(pellmor_dep_${name} INTERFACE ${shared})
  endif()
endfunction()

# fmt ships no archive; its compiled part is built into pellmor_base
# (internal/base/fmt_compiled.cpp), so a static executable needs no libfmt.
add_library(pellmor_dep_fmt INTERFACE)
if(PELLMOR_STATIC_LINK)
  target_link_libraries(pellmor_dep_fmt INTERFACE "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:PELLMOR_STATIC_DEPS>>>:fmt::fmt>")
  target_compile_definitions(pellmor_dep_fmt INTERFACE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_COMPILE_DEFINITIONS>)
  target_include_directories(pellmor_dep_fmt INTERFACE $<TARGET_PROPERTY:fmt::fmt,INTERFACE_INCLUDE_DIRECTORIES>)
else()
  target_link_libraries(pellmor_dep_fmt INTERFACE fmt::fmt)
endif()

pellmor_dependency(re2 PkgConfig::RE2 libre2.a)
pellmor_dependency(crypto OpenSSL::Crypto libcrypto.a)
pellmor_dependency(ssl OpenSSL::SSL libssl.a)
pellmor_dependency(sqlite SQLite::SQLite3 libsqlite3.a)
pellmor_dependency(zlib ZLIB::ZLIB libz.a)

# pellmor_static_executable(<target>): the static archives above, fmt from
# pellmor_base and a static C++ runtime for one executable.
function(pellmor_static_executable target)
  if(NOT PELLMOR_STATIC_LINK)
    return()
  endif()
  set_target_properties(${target} PROPERTIES PELLMOR_STATIC_DEPS ON)
  # Sections nothing references are left out: code of the static archives
  # the program never calls, and the parts of libarchive above.
  target_link_options(${target} PRIVATE "LINKER:--gc-sections")
  pellmor_symbol_order(${target})
  if(PELLMOR_HAS_RELR)
    target_link_options(${target} PRIVATE "LINKER:--pack-dyn-relocs=relr")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/relr_marker.cpp)
  endif()
  # The sanitizers' run-time libraries expect the shared C++ runtime.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# pellmor_symbol_order(<target>): with lld, the functions named in
# cmake/pellmor.order (those a command's start-up and an idle daemon run,
# written by scripts/symbol-order) come first in the program's code, in that
# order. A process then maps a few dense pages of its code rather than some of
# nearly every page: the linker maps no page of code that nothing ran, but
# the kernel maps the neighbours of every page a process touches.
function(pellmor_symbol_order target)
  set(_order ${PROJECT_SOURCE_DIR}/cmake/pellmor.order)
  if(NOT _pellmor_linker STREQUAL "lld" OR NOT PELLMOR_HAS_LINKER_lld OR NOT EXISTS ${_order})
    return()
  endif()
  target_link_options(${target} PRIVATE "LINKER:--symbol-ordering-file=${_order}"
    "LINKER:--no-warn-symbol-ordering")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_order})
endfunction()

# pellmor_split_debug_info(<target>): keeps the debug information of a build
# with -g in <file>.debug beside the program (found by gdb and perf through
# the debug link), so the program itself, the one that is installed, is small.
function(pellmor_split_debug_info target)
  if(NOT CMAKE_OBJCOPY OR NOT CMAKE_BUILD_TYPE MATCHES "Deb")
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()

# The linker. The test binaries and benchmarks link a few hundred megabytes of
# objects with debug information, which ld.bfd takes many seconds for each;
# lld takes about a third of its time (a quarter of its CPU time), gold about
# half. PELLMOR_LINKER picks one (auto: lld, then mold, then the compiler's
# default).
set(PELLMOR_LINKER "auto" CACHE STRING "Linker for the executables: auto, mold, lld, gold or default")
set(_pellmor_linker "")
if(PELLMOR_LINKER STREQUAL "auto")
  find_program(PELLMOR_MOLD_PROGRAM mold)
  find_program(PELLMOR_LLD_PROGRAM ld.lld)
  if(PELLMOR_LLD_PROGRAM)
    set(_pellmor_linker lld)
  elseif(PELLMOR_MOLD_PROGRAM)
    set(_pellmor_linker mold)
  endif()
elseif(NOT PELLMOR_LINKER STREQUAL "default")
  set(_pellmor_linker ${PELLMOR_LINKER})
endif()
if(_pellmor_linker)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${_pellmor_linker}" PELLMOR_HAS_LINKER_${_pellmor_linker})
  if(PELLMOR_HAS_LINKER_${_pellmor_linker})
    add_link_options("-fuse-ld=${_pellmor_linker}")
    # Keep the start-up code (static initialisers, main) together, as ld.bfd
    # does: the pages a process touches only to start are then few, so an
    # idle daemon's resident text stays small.
    if(_pellmor_linker MATCHES "^(lld|mold)$")
      add_link_options("LINKER:-z,keep-text-section-prefix")
    endif()
  elseif(NOT PELLMOR_LINKER STREQUAL "auto")
    message(FATAL_ERROR "PELLMOR_LINKER=${PELLMOR_LINKER}: the compiler cannot link with it")
  endif()
endif()

# Packed relative relocations. A position-independent program holds one
# 24-byte relocation record for every pointer in its data (vtables, tables of
# names and functions): for `pellmor` about 650 kB, which the dynamic loader
# reads whole at every start, so all of it is resident in every process. In
# the packed form (DT_RELR) the same relocations take a few kilobytes. The C
# library must understand the form (glibc 2.36 and later) and the program
# must say it needs that (cmake/relr_marker.cpp): a small program linked so
# (and with --gc-sections, as the program is) must run here, or the form is
# not used.
set(PELLMOR_HAS_RELR OFF)
if(_pellmor_linker STREQUAL "lld" AND PELLMOR_HAS_LINKER_lld AND NOT CMAKE_CROSSCOMPILING
   AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  include(CheckCXXSourceRuns)
  file(READ ${PROJECT_SOURCE_DIR}/cmake/relr_marker.cpp _pellmor_relr_marker)
  set(CMAKE_REQUIRED_LINK_OPTIONS "-fuse-ld=lld;-pie;LINKER:--pack-dyn-relocs=relr;LINKER:--gc-sections")
  set(CMAKE_REQUIRED_FLAGS "-fPIE")
  check_cxx_source_runs("${_pellmor_relr_marker}
    int a = 1, b = 2;
    int* table[] = {&a, &b};
    int main(int argc, char**) { return *table[argc - 1] == 1 && *table[argc] == 2 ? 0 : 1; }
  " PELLMOR_RELR_RUNS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  unset(CMAKE_REQUIRED_FLAGS)
  set(PELLMOR_HAS_RELR ${PELLMOR_RELR_RUNS})
endif()

# libarchive: the program writes ustar and pax archives (gzip-compressed) and
# reads gzip-compressed tar, nothing else. The shared library brings in every
# format and filter it has, with libxml2, ICU (and through it the shared C++
# runtime), nettle and five compressors: about 2.5 MiB resident in every
# process and most of the dynamic loader's work at start. From the archive,
# with the linker dropping unreferenced sections (--gc-sections, see
# pellmor_static_executable), only those formats and zlib are linked: the
# archive's table of all writers (archive_write_set_format, which the pax
# writer's object shares) is dropped, and with it the others' needs. A small
# program linked so must link here, or the shared library is used.
add_library(pellmor_dep_archive INTERFACE)
find_library(PELLMOR_ARCHIVE_archive NAMES libarchive.a)
set(PELLMOR_STATIC_ARCHIVE OFF)
if(PELLMOR_STATIC_LINK AND PELLMOR_ARCHIVE_archive AND PELLMOR_ARCHIVE_zlib)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS "LINKER:--gc-sections")
  if(_pellmor_linker AND PELLMOR_HAS_LINKER_${_pellmor_linker})
    list(PREPEND CMAKE_REQUIRED_LINK_OPTIONS "-fuse-ld=${_pellmor_linker}")
  endif()
  set(CMAKE_REQUIRED_LIBRARIES ${PELLMOR_ARCHIVE_archive} ${PELLMOR_ARCHIVE_zlib})
  set(CMAKE_REQUIRED_INCLUDES ${ARCHIVE_INCLUDE_DIRS})
  check_cxx_source_compiles([[
    #include <archive.h>
    #include <archive_entry.h>
    int main(int argc, char**) {
      archive* w = archive_write_new();
      if (argc > 1) archive_write_set_format_ustar(w); else archive_write_set_format_pax_restricted(w);
      archive_write_add_filter_gzip(w);
      archive_entry* e = archive_entry_new();
      archive_entry_free(e);
      archive_write_free(w);
      archive* r = archive_read_new();
      archive_read_support_filter_gzip(r);
      archive_read_support_format_tar(r);
      archive_read_open_fd(r, 0, 4096);
      archive_read_free(r);
      return archive_error_string(r) != nullptr;
    }
  ]] PELLMOR_ARCHIVE_LINKS_STATIC)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  unset(CMAKE_REQUIRED_LIBRARIES)
  unset(CMAKE_REQUIRED_INCLUDES)
  set(PELLMOR_STATIC_ARCHIVE ${PELLMOR_ARCHIVE_LINKS_STATIC})
endif()
if(PELLMOR_STATIC_ARCHIVE)
  target_link_libraries(pellmor_dep_archive INTERFACE
    "$<IF:$<BOOL:$<TARGET_PROPERTY:PELLMOR_STATIC_DEPS>>,${PELLMOR_ARCHIVE_archive},PkgConfig::ARCHIVE>"
    pellmor_dep_zlib)
  target_include_directories(pellmor_dep_archive INTERFACE
    $<TARGET_PROPERTY:PkgConfig::ARCHIVE,INTERFACE_INCLUDE_DIRECTORIES>)
else()
  target_link_libraries(pellmor_dep_archive INTERFACE PkgConfig::ARCHIVE)
endif()

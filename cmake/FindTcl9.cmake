# FindTcl9: a Tcl 9 to build the package against, beside (never instead of) the system's 8.6.
# CMake's own FindTCL knows only the 8.x names, and on a Debian 12 machine it would find 8.6 under
# the same prefix, so this looks in the places Tcl 9 installs itself and checks the version of the
# tcl.h it settles on.
#
# Where to look, each optional and the first given wins:
#   TCL9_SETTINGS     a tcl9.cmake written by `make tcl9` (cmake/fetchTcl9.sh), read as a script
#   TCL9_INCLUDE_DIR + TCL9_STUB_LIBRARY   taken as they are
#   TCL9_CONFIG       Tcl 9's tclConfig.sh
#   TCL9_ROOT         the prefix Tcl 9 is installed under (its tclConfig.sh, else include/ and lib/);
#                     without it the system's prefixes are searched
# Results: Tcl9_FOUND, TCL9_VERSION (the patchlevel), TCL9_INCLUDE_DIR, TCL9_STUB_LIBRARY, and where
# they exist TCL9_LIBRARY (the shared library) and TCL9_TCLSH (a shell that runs; the unpacked
# Debian shell needs the wrapper `make tcl9` writes, so pass that one as TCL9_TCLSH).

if(TCL9_SETTINGS)
  if(NOT EXISTS "${TCL9_SETTINGS}")
    message(FATAL_ERROR "TCL9_SETTINGS: no such file ${TCL9_SETTINGS} (run `make tcl9`)")
  endif()
  include("${TCL9_SETTINGS}")
  # Its plain variables become the cache entries the searches below would fill.
  foreach(var TCL9_ROOT TCL9_INCLUDE_DIR TCL9_STUB_LIBRARY TCL9_LIBRARY TCL9_CONFIG TCL9_TCLSH)
    if(DEFINED ${var})
      set(_tcl9_value "${${var}}")
      unset(${var})
      set(${var} "${_tcl9_value}" CACHE STRING "from ${TCL9_SETTINGS}" FORCE)
    endif()
  endforeach()
endif()

# Sources tclConfig.sh in a shell, so that a file which only forwards to another (Debian puts one
# such in lib/tcl9.0) and the shell's own quoting are followed as Tcl's build scripts follow them.
function(_tcl9_read_config config)
  find_program(_TCL9_SH sh REQUIRED)
  mark_as_advanced(_TCL9_SH)
  execute_process(
    COMMAND ${_TCL9_SH} -c ". \"$1\" && printf '%s\\n' \"$TCL_MAJOR_VERSION\" \"$TCL_INCLUDE_SPEC\" \"$TCL_STUB_LIB_PATH\"" sh "${config}"
    OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(WARNING "Tcl 9: cannot read ${config}")
    return()
  endif()
  string(REPLACE "\n" ";" out "${out}")
  list(LENGTH out n)
  if(n LESS 3)
    return()
  endif()
  list(GET out 0 major)
  list(GET out 1 includeSpec)
  list(GET out 2 stubPath)
  if(NOT major STREQUAL "9")
    message(STATUS "Tcl 9: ${config} is Tcl ${major}'s, not taken")
    set(_tcl9_config_wrong TRUE PARENT_SCOPE)
    return()
  endif()
  string(REGEX MATCH "-I([^ ]+)" _ "${includeSpec}")
  if(CMAKE_MATCH_1 AND NOT TCL9_INCLUDE_DIR)
    set(TCL9_INCLUDE_DIR "${CMAKE_MATCH_1}" CACHE PATH "Tcl 9 headers")
  endif()
  if(EXISTS "${stubPath}" AND NOT TCL9_STUB_LIBRARY)
    set(TCL9_STUB_LIBRARY "${stubPath}" CACHE FILEPATH "Tcl 9 stub library")
  endif()
  get_filename_component(stubDir "${stubPath}" DIRECTORY)
  set(_tcl9_config_libdir "${stubDir}" PARENT_SCOPE)
endfunction()

set(_tcl9_hints)
set(_tcl9_scope)
# Tcl 9's own install names its stub library libtclstub.a; Debian's, libtclstub9.0.a. On a system
# prefix the plain name is 8.6's (Debian 12 links it to libtclstub8.6.a), so it counts under
# TCL9_ROOT alone.
set(_tcl9_stubnames tclstub9.0 tclstub9)
if(TCL9_ROOT)
  set(_tcl9_hints HINTS "${TCL9_ROOT}")
  # Only under the given prefix: the system's own prefix may hold an 8.6 of the same file names.
  set(_tcl9_scope NO_DEFAULT_PATH)
  list(APPEND _tcl9_stubnames tclstub)
endif()
set(_tcl9_libsuffixes lib)
if(CMAKE_LIBRARY_ARCHITECTURE)
  list(PREPEND _tcl9_libsuffixes lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()

if(NOT (TCL9_INCLUDE_DIR AND TCL9_STUB_LIBRARY))
  if(NOT TCL9_CONFIG)
    set(_tcl9_configsuffixes)
    foreach(dir ${_tcl9_libsuffixes})
      list(APPEND _tcl9_configsuffixes ${dir}/tcl9.0 ${dir}/tcl9 ${dir})
    endforeach()
    find_file(TCL9_CONFIG tclConfig.sh ${_tcl9_hints} PATH_SUFFIXES ${_tcl9_configsuffixes}
              ${_tcl9_scope} DOC "Tcl 9's tclConfig.sh")
  endif()
  if(TCL9_CONFIG)
    _tcl9_read_config("${TCL9_CONFIG}")
  endif()
endif()

# Without a usable tclConfig.sh, the header and the stub library themselves.
find_path(TCL9_INCLUDE_DIR tcl.h ${_tcl9_hints} PATH_SUFFIXES include/tcl9.0 include/tcl9 include
          ${_tcl9_scope} DOC "Tcl 9 headers")
find_library(TCL9_STUB_LIBRARY NAMES ${_tcl9_stubnames}
             ${_tcl9_hints} PATHS ${_tcl9_config_libdir} PATH_SUFFIXES ${_tcl9_libsuffixes}
             ${_tcl9_scope} DOC "Tcl 9 stub library")
find_library(TCL9_LIBRARY NAMES tcl9.0 tcl9
             ${_tcl9_hints} PATHS ${_tcl9_config_libdir} PATH_SUFFIXES ${_tcl9_libsuffixes}
             ${_tcl9_scope} DOC "Tcl 9 shared library")
if(NOT TCL9_TCLSH)
  find_program(TCL9_TCLSH NAMES tclsh9.0 tclsh9 ${_tcl9_hints} PATH_SUFFIXES bin ${_tcl9_scope}
               DOC "Tcl 9 shell")
endif()

# The version is the header's: whatever led here, the build compiles against this tcl.h. The
# caller's version range (find_package(Tcl9 9.0...<10)) turns an 8.6 header away.
unset(TCL9_VERSION)
if(TCL9_INCLUDE_DIR AND EXISTS "${TCL9_INCLUDE_DIR}/tcl.h")
  file(STRINGS "${TCL9_INCLUDE_DIR}/tcl.h" _tcl9_patchline
       REGEX "^#[ \t]*define[ \t]+TCL_PATCH_LEVEL[ \t]+\"[0-9.ab]+\"")
  if(_tcl9_patchline MATCHES "\"([0-9.ab]+)\"")
    set(TCL9_VERSION "${CMAKE_MATCH_1}")
  endif()
endif()

# What the searches found is not kept when it is no Tcl 9: a later run with TCL9_ROOT given searches
# again instead of settling on 8.6's files from the cache.
if(_tcl9_config_wrong)
  unset(TCL9_CONFIG CACHE)
endif()
if(NOT (TCL9_VERSION MATCHES "^9\\." AND TCL9_STUB_LIBRARY AND TCL9_INCLUDE_DIR))
  foreach(var TCL9_INCLUDE_DIR TCL9_STUB_LIBRARY TCL9_LIBRARY TCL9_TCLSH)
    set(_tcl9_value "${${var}}")
    unset(${var} CACHE)
    set(${var} "${_tcl9_value}")
  endforeach()
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Tcl9
  REQUIRED_VARS TCL9_STUB_LIBRARY TCL9_INCLUDE_DIR
  VERSION_VAR TCL9_VERSION HANDLE_VERSION_RANGE
  REASON_FAILURE_MESSAGE "give TCL9_ROOT (the prefix of Tcl 9), TCL9_CONFIG or TCL9_SETTINGS (`make tcl9` provides them)")
mark_as_advanced(TCL9_CONFIG TCL9_INCLUDE_DIR TCL9_STUB_LIBRARY TCL9_LIBRARY TCL9_TCLSH)

cmake_minimum_required(VERSION 3.20)
# Checks that the code follows its link lines. Run as
#   cmake -DSOURCE_DIR=<tree> -DLAYERS=<file> -P check_layering.cmake
# LAYERS has one line per library: name|folders|files|project libraries it links, the lists
# comma-separated (written by wc_library in the top CMakeLists.txt). A file belongs to the
# library that names it, or whose .cc of the same stem it names, else to the library of its
# folder. Every quoted include of a library's files must then belong to that library or to
# one it links, directly or not; each outside library's headers may be included only by the
# library that wraps it; and the controls never reach each other's components.

# Headers of outside libraries, and the libraries allowed to include them: the one that wraps
# it, and the test helpers where they make fixtures with it.
set(outside_headers
  "^sqlite3\\.h$=wcdatabase,wctestsupport"
  "^libpq-fe\\.h$=wcdatabase,wctestsupport"
  "^curl/=wcsmtp,wccheck,wcwebhook"
  "^openssl/=wcwebhook,wcauth"
  "^ares[_a-z]*\\.h$=wcnet"
  "^cctz/=wctz"
  "^microhttpd\\.h$=wchttp"
  "^zlib\\.h$=wchttp"
  "^crypt\\.h$=wcauth"
  "^kainjow/=wcview"
  "^nlohmann/=wcapi"
  "^graphviz/=wcgraph"
  "^yaml-cpp/=wcconfigio"
  "^(gtest|gmock)/=wctestsupport")

# Libraries that must never be linked, directly or not, by another.
set(forbidden_links
  "tessikwc=wcsmtp"
  "tessikwcsmtp=wccheck"
  "tessikwcsmtp=wcnet")

if(NOT SOURCE_DIR OR NOT LAYERS)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=DIR -DLAYERS=FILE -P check_layering.cmake")
endif()

file(STRINGS ${LAYERS} lines)
set(libs)
foreach(line ${lines})
  string(REPLACE "|" ";" parts "${line}|")
  list(GET parts 0 name)
  list(GET parts 1 dirs)
  list(GET parts 2 files)
  list(GET parts 3 deps)
  string(REPLACE "," ";" dirs "${dirs}")
  string(REPLACE "," ";" files "${files}")
  string(REPLACE "," ";" deps "${deps}")
  list(APPEND libs ${name})
  set(dirs_${name} ${dirs})
  set(files_${name} ${files})
  set(deps_${name} ${deps})
  foreach(d ${dirs})
    set(dir_owner_${d} ${name})
  endforeach()
  foreach(f ${files})
    set(file_owner_${f} ${name})
    string(REGEX REPLACE "\\.cc$" ".h" h "${f}")
    set(file_owner_${h} ${name})
  endforeach()
endforeach()

# Everything a library links, directly or not, itself included.
foreach(name ${libs})
  set(closure ${name})
  set(pending ${deps_${name}})
  while(pending)
    list(POP_FRONT pending dep)
    if(NOT dep IN_LIST closure)
      list(APPEND closure ${dep})
      list(APPEND pending ${deps_${dep}})
    endif()
  endwhile()
  set(closure_${name} ${closure})
endforeach()

function(owner_of path out)
  if(DEFINED file_owner_${path})
    set(${out} ${file_owner_${path}} PARENT_SCOPE)
    return()
  endif()
  get_filename_component(dir ${path} DIRECTORY)
  if(DEFINED dir_owner_${dir})
    set(${out} ${dir_owner_${dir}} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(faults)
foreach(name ${libs})
  # The library's own files: its folders' sources and headers, tests and their fixtures
  # excluded, and the files it names.
  set(own)
  foreach(d ${dirs_${name}})
    file(GLOB found RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${d}/*.h ${SOURCE_DIR}/${d}/*.cc)
    foreach(f ${found})
      owner_of(${f} o)
      if(o STREQUAL name AND NOT f MATCHES "_test(_[a-z_]+)?\\.(cc|h)$")
        list(APPEND own ${f})
      endif()
    endforeach()
  endforeach()
  foreach(f ${files_${name}})
    list(APPEND own ${f})
    string(REGEX REPLACE "\\.cc$" ".h" h "${f}")
    if(EXISTS ${SOURCE_DIR}/${h})
      list(APPEND own ${h})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES own)

  foreach(f ${own})
    file(STRINGS ${SOURCE_DIR}/${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(inc ${includes})
      if(inc MATCHES "\"([^\"]+)\"")
        set(header ${CMAKE_MATCH_1})
        owner_of(${header} o)
        if(o STREQUAL "")
          list(APPEND faults "${f}: includes ${header}, which belongs to no library")
        elseif(NOT o IN_LIST closure_${name})
          list(APPEND faults "${f}: ${name} includes ${header} of ${o}, which it does not link")
        endif()
      elseif(inc MATCHES "<([^>]+)>")
        set(header ${CMAKE_MATCH_1})
        foreach(rule ${outside_headers})
          string(REGEX MATCH "^(.*)=([^=]+)$" _ "${rule}")
          set(pattern ${CMAKE_MATCH_1})
          set(wrapper ${CMAKE_MATCH_2})
          string(REPLACE "," ";" allowed "${wrapper}")
          if(header MATCHES "${pattern}" AND NOT name IN_LIST allowed)
            list(APPEND faults "${f}: ${name} includes <${header}>, which only ${wrapper} may include")
          endif()
        endforeach()
      endif()
    endforeach()
  endforeach()
endforeach()

foreach(rule ${forbidden_links})
  string(REPLACE "=" ";" pair "${rule}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  if(DEFINED closure_${from} AND to IN_LIST closure_${from})
    list(APPEND faults "${from} links ${to}, directly or through another library")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Layering faults:\n  ${text}")
endif()
list(LENGTH libs count)
message(STATUS "Layering: ${count} libraries include only what they link")

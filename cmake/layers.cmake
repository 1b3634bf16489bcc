# The program's layers, one library each, linking only the layers below it:
#
#   base       (headers only)     the vocabulary every layer uses
#   host       base               the operating system
#   textfile   host               files as lines
#   cgi        host               the frame: request, dispatch, response
#   memo       textfile           customer memos
#   balancete  textfile           balance sheets
#   fcgi       cgi                the FastCGI mode
#   app        fcgi memo balancete  main(), the settings, the actions
#
# A source names a header by its layer's folder ("host/host.h"). The source
# tree is no include directory: each layer has an include root of its own in
# the build tree, holding one link, to its folder, and a library sees its own
# root and those of the layers it links. An include of a header of a layer
# above, or beside, finds no file, and the build fails.
#
# The host layer is built twice from the same sources: zorvan_host for the
# program, and zorvan_host_faults (tests/CMakeLists.txt) with the fault seam
# for the tests. The layers above it compile against its headers alone
# (zorvan_host_headers); whatever links the program or a test picks one of
# the two, as object files, so that the layers' libraries find its symbols
# wherever they stand on the link line.

# The include root of `layer`: <build>/include/<layer>/<layer>, a link to the
# layer's folder. The path is returned in ZORVAN_INCLUDE_<layer>.
function(zorvan_include_root layer)
  set(root ${PROJECT_BINARY_DIR}/include/${layer})
  if(NOT IS_SYMLINK ${root}/${layer})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${layer} ${root}/${layer} SYMBOLIC)
  endif()
  set(ZORVAN_INCLUDE_${layer} ${root} PARENT_SCOPE)
endfunction()

foreach(layer IN ITEMS base host textfile cgi memo balancete fcgi app)
  zorvan_include_root(${layer})
endforeach()

# A layer's static library: its sources, its include root, and the layers
# below it that it uses.
function(zorvan_layer layer)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;USES")
  add_library(zorvan_${layer} STATIC ${arg_SOURCES})
  target_include_directories(zorvan_${layer} PUBLIC ${ZORVAN_INCLUDE_${layer}})
  target_link_libraries(zorvan_${layer} PUBLIC ${arg_USES})
endfunction()

add_library(zorvan_base INTERFACE)
target_include_directories(zorvan_base INTERFACE ${ZORVAN_INCLUDE_base})
target_link_libraries(zorvan_base INTERFACE zorvan_warnings)

add_library(zorvan_host_headers INTERFACE)
target_include_directories(zorvan_host_headers INTERFACE ${ZORVAN_INCLUDE_host})
target_link_libraries(zorvan_host_headers INTERFACE zorvan_base)

# A build of the host layer named `name`: the sources of the host CMake
# builds for (ZORVAN_HOST_SOURCES), with the compile definitions given after
# the name (ZORVAN_FAULTS for the tests' build).
function(zorvan_host_library name)
  list(TRANSFORM ZORVAN_HOST_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  add_library(${name} OBJECT ${sources})
  target_link_libraries(${name} PUBLIC zorvan_host_headers)
  if(ARGN)
    target_compile_definitions(${name} PRIVATE ${ARGN})
  endif()
endfunction()

# Shared compile settings for every target of the project.
add_library(tw_options INTERFACE)
target_compile_options(tw_options INTERFACE -Wall -Wextra)
if(TARNWICK_WERROR)
  target_compile_options(tw_options INTERFACE -Werror)
endif()
if(TARNWICK_PORTABLE)
  # The code's SSE2 branches give way to the word-at-a-time ones, as on a
  # processor without SSE2; scripts/test builds and unit-tests this too.
  target_compile_definitions(tw_options INTERFACE TARNWICK_PORTABLE)
endif()
if(TARNWICK_SANITIZE)
  target_compile_options(tw_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(tw_options INTERFACE -fsanitize=address,undefined)
endif()
# The public headers are for everyone; the folders of the tree are not (see tw_headers).
target_include_directories(tw_options INTERFACE ${PROJECT_SOURCE_DIR}/include)

# tw_headers(<target>): the headers of the current folder become includable as
# "<folder>/<file>.h" by the target and by whatever links it, and by no one
# else. Each library gets a folder of its own in the build tree holding links to
# its headers only, so a library that includes a header of one it does not link
# (codec/ including capture/, or capture/ one of its sub-libraries' siblings)
# fails to build.
function(tw_headers target)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${CMAKE_BINARY_DIR}/headers/${target})
  file(MAKE_DIRECTORY ${root}/${rel})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(h ${headers})
    get_filename_component(name ${h} NAME)
    if(NOT IS_SYMLINK ${root}/${rel}/${name})
      file(CREATE_LINK ${h} ${root}/${rel}/${name} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# tw_whole_tree(<target>): tests, benchmarks and fuzz harnesses may include any
# file of the tree by its path from the top.
function(tw_whole_tree target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# tw_subsystem(<name> [DEPS <libs>...]): one static library per subsystem folder,
# made of every .cpp/.c file in it.
function(tw_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.c)
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC tw_options ${ARG_DEPS})
  tw_headers(${name})
  # In a fuzz build the libraries carry coverage instrumentation, so that
  # libFuzzer is guided by the code under test and not only by the harness.
  # The sanitizer runtimes of such a build supply the coverage callbacks.
  if(TARNWICK_FUZZ AND TARNWICK_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

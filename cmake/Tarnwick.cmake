# Shared compile settings for every target of the project.
add_library(tw_options INTERFACE)
target_compile_options(tw_options INTERFACE -Wall -Wextra)
if(TARNWICK_WERROR)
  target_compile_options(tw_options INTERFACE -Werror)
endif()
if(TARNWICK_SANITIZE)
  target_compile_options(tw_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(tw_options INTERFACE -fsanitize=address,undefined)
endif()
target_include_directories(tw_options INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)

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
  # In a fuzz build the libraries carry coverage instrumentation, so that
  # libFuzzer is guided by the code under test and not only by the harness.
  # The sanitizer runtimes of such a build supply the coverage callbacks.
  if(TARNWICK_FUZZ AND TARNWICK_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

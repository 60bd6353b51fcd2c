# Unity builds: the libraries' and the test programs' files are compiled a
# few at a time, each batch one translation unit, so that the headers
# (GoogleTest, Asio, Beast, nlohmann, fmt) are read, and their templates
# instantiated and compiled, once per batch instead of once per file. The
# test programs also start faster: the sanitizers' data of a template
# compiled in many units stays in the program once per unit, and every test
# process registers and scans all of it.
option(VELMO_UNITY "Compile the libraries and test programs in batches of files" ON)
set(VELMO_UNITY_BATCH 8 CACHE STRING "Most files of one unity batch")

# Each file of `target` lands in the batch its path's hash names, so that a
# new or changed file recompiles its own batch, not the target's every batch
# behind it, until the count of batches itself grows. Files of one folder,
# which share a namespace and often a helper's name, mostly land apart too. A
# file that still clashes with a batch neighbour is kept apart with
# SKIP_UNITY_BUILD_INCLUSION set before the call. BATCH gives a target's own
# most files of one batch, for programs whose files are each heavy.
function(velmo_unity target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "BATCH" "")
  if(NOT VELMO_UNITY)
    return()
  endif()
  set(most ${VELMO_UNITY_BATCH})
  if(arg_BATCH)
    set(most ${arg_BATCH})
  endif()
  get_target_property(sources ${target} SOURCES)
  set(batched)
  foreach(source ${sources})
    get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(source MATCHES "\\.cpp$" AND NOT skip)
      list(APPEND batched ${source})
    endif()
  endforeach()
  list(SORT batched)
  list(LENGTH batched n)
  if(n EQUAL 0)
    return()
  endif()
  math(EXPR count "(${n} + ${most} - 1) / ${most}")
  foreach(source ${batched})
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH path "${CMAKE_SOURCE_DIR}" "${path}")
    string(MD5 hash "${path}")
    string(SUBSTRING "${hash}" 0 6 hash)
    math(EXPR batch "0x${hash} % ${count}")
    set_source_files_properties(${source} PROPERTIES UNITY_GROUP "batch_${batch}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # In a batch every file is an included one, where GCC warns of each type
  # of a file's own (an anonymous namespace's, a lambda's) in a coroutine's
  # frame.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

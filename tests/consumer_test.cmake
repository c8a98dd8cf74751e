# Installs the built tree into a scratch prefix, then builds and runs a small program against it,
# once through find_package and once through pkg-config. Arguments (-D): BUILD_DIR, SOURCE_DIR,
# WORK_DIR, CXX, CXX_FLAGS, LINKER_FLAGS, EXPECTED.
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(expect_output program)
  run("${program}")
  if(NOT output STREQUAL "${EXPECTED}\n")
    message(FATAL_ERROR "${program} printed:\n${output}\nexpected:\n${EXPECTED}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")

# find_package
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples/consumer" -B "${WORK_DIR}/cmake-build"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/cmake-build")
expect_output("${WORK_DIR}/cmake-build/consumer")

# pkg-config
file(GLOB_RECURSE pc_files "${prefix}/*/loomwire.pc")
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
run(pkg-config --cflags --libs loomwire)
string(STRIP "${output}" pkg_flags)
separate_arguments(pkg_flags UNIX_COMMAND "${pkg_flags}")
separate_arguments(extra_flags UNIX_COMMAND "${CXX_FLAGS} ${LINKER_FLAGS}")
run("${CXX}" ${extra_flags} "${SOURCE_DIR}/examples/consumer/main.cpp" ${pkg_flags}
    -o "${WORK_DIR}/pkg-consumer")
expect_output("${WORK_DIR}/pkg-consumer")

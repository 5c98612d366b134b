# Builds and runs the consumer project twice: once with the library as a subdirectory, once
# through find_package after installing the library into a private prefix.
file(REMOVE_RECURSE ${WORK})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()
set(consumer ${SOURCE}/tests/consumer)

run(${CMAKE_COMMAND} -S ${consumer} -B ${WORK}/sub -G ${GENERATOR}
    -DSFTPENGINE_SOURCE=${SOURCE} -DSFTPENGINE_FROM=subdirectory)
run(${CMAKE_COMMAND} --build ${WORK}/sub -j 4)
run(${WORK}/sub/consumer)

run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/lib -G ${GENERATOR} -DSFTPENGINE_TESTS=OFF
    -DCMAKE_INSTALL_PREFIX=${WORK}/prefix)
run(${CMAKE_COMMAND} --build ${WORK}/lib -j 4)
run(${CMAKE_COMMAND} --install ${WORK}/lib)
run(${CMAKE_COMMAND} -S ${consumer} -B ${WORK}/pkg -G ${GENERATOR}
    -DSFTPENGINE_FROM=package -DCMAKE_PREFIX_PATH=${WORK}/prefix)
run(${CMAKE_COMMAND} --build ${WORK}/pkg -j 4)
run(${WORK}/pkg/consumer)

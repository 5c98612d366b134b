# Builds and runs the consumer project twice: once with the library as a subdirectory, once
# through find_package after installing the library into a private prefix. From that prefix it
# also builds the README's C examples with pkg-config and runs them, against sftp-server and
# through sshd, runs the installed sftpx and finds its manual page.
file(REMOVE_RECURSE ${WORK})
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
endfunction()
# Runs a command and leaves its standard output, stripped, in the variable out.
function(run_output out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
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

# What the install put into the prefix, by the names the README gives.
set(prefix ${WORK}/prefix)
set(libdir lib)
if(EXISTS ${prefix}/lib64)
  set(libdir lib64)
endif()
foreach(file bin/sftpx ${libdir}/libsftpengine.so
        include/sftpengine/sftpengine.h include/sftpengine/sftpengine_client.h
        include/sftpengine/SftpSubsystem.h
        ${libdir}/pkgconfig/sftpengine.pc ${libdir}/cmake/sftpengine/sftpengineConfig.cmake
        share/man/man1/sftpx.1)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${prefix}/${file}")
  endif()
endforeach()

# The README's C example, as it stands there, built with pkg-config's flags from the prefix.
file(READ ${SOURCE}/README.md readme)
string(FIND "${readme}" "```c\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md has no C example")
endif()
math(EXPR start "${start} + 5")
string(SUBSTRING "${readme}" ${start} -1 example)
string(FIND "${example}" "```" length)
string(SUBSTRING "${example}" 0 ${length} example)
file(WRITE ${WORK}/c/get.c "${example}")
set(ENV{PKG_CONFIG_PATH} ${prefix}/${libdir}/pkgconfig)
run_output(cflags ${PKG_CONFIG} --cflags sftpengine)
run_output(libs ${PKG_CONFIG} --libs sftpengine)
separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(libs UNIX_COMMAND "${libs}")
run(${CC} ${cflags} ${WORK}/c/get.c ${libs} -Wl,-rpath,${prefix}/${libdir}
    -o ${WORK}/c/get)
file(WRITE ${WORK}/c/file.txt "what the server holds\n")
run_output(copy ${WORK}/c/get ${WORK}/c/file.txt)
if(NOT copy STREQUAL "what the server holds")
  message(FATAL_ERROR "the C example fetched \"${copy}\"")
endif()

# The README's second C example, on the blocking client, built the same way and run against an
# sshd (the run's own, or one that with_sshd.sh starts).
string(FIND "${readme}" "```c\n#include <stdio.h>\n\n#include \"sftpengine_client.h\"" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md has no C example on sftpengine_client.h")
endif()
math(EXPR start "${start} + 5")
string(SUBSTRING "${readme}" ${start} -1 example)
string(FIND "${example}" "```" length)
string(SUBSTRING "${example}" 0 ${length} example)
string(REGEX MATCHALL "\n" lines "${example}")
list(LENGTH lines lines)
if(lines GREATER 30)
  message(FATAL_ERROR "the README's client example has ${lines} lines, more than 30")
endif()
file(WRITE ${WORK}/c/fetch.c "${example}")
run(${CC} ${cflags} ${WORK}/c/fetch.c ${libs} -Wl,-rpath,${prefix}/${libdir} -o ${WORK}/c/fetch)
run(${SOURCE}/tests/with_sshd.sh ${SOURCE}/tests/client/run_example.sh ${WORK}/c/fetch)

# The installed sftpx finds its library beside it, and man finds its page.
run_output(pwd ${prefix}/bin/sftpx -c pwd WORKING_DIRECTORY ${WORK})
if(NOT pwd MATCHES "^Remote working directory: /")
  message(FATAL_ERROR "the installed sftpx said \"${pwd}\"")
endif()
set(ENV{MANPAGER} cat)
run_output(page ${MAN} -M ${prefix}/share/man sftpx)
if(NOT page MATCHES "sftpx")
  message(FATAL_ERROR "man -M ${prefix}/share/man sftpx shows no page")
endif()

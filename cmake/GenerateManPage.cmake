# Writes a program's gzip'd manual page (section 1). Called with -DOUT=<page.1.gz>
# -DNAME=<program> -DVERSION=<version> -DGZIP=<gzip> and either
#   -DHELP2MAN=<help2man> -DPROGRAM=<binary> [-DINCLUDE=<file.h2m>] [-DDESCRIPTION=<text>]:
#      help2man reads the program's --help screen, with INCLUDE's sections added;
#   -DTEMPLATE=<page.1.in> -DOPTIONS_PROGRAM=<binary>: the page is TEMPLATE with @OPTIONS@
#      replaced by what OPTIONS_PROGRAM prints for --man, @VERSION@ and @DATE@ by theirs.
# Programs run with an empty environment so that nothing of the build machine's settings (its
# QZ_* variables, for one) reaches a page.
cmake_minimum_required(VERSION 3.25)
set(env env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  list(APPEND env "SOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH}")
endif()
set(page "${OUT}.tmp")
if(DEFINED TEMPLATE)
  execute_process(COMMAND ${env} "${OPTIONS_PROGRAM}" --man
                  OUTPUT_VARIABLE OPTIONS RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OPTIONS_PROGRAM} --man failed: ${rc}")
  endif()
  string(TIMESTAMP DATE "%B %Y" UTC)
  file(READ "${TEMPLATE}" text)
  string(REPLACE "@OPTIONS@" "${OPTIONS}" text "${text}")
  string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
  string(REPLACE "@DATE@" "${DATE}" text "${text}")
  file(WRITE "${page}" "${text}")
else()
  set(args --no-info --section=1 "--version-string=${VERSION}" --no-discard-stderr
           "--output=${page}")
  if(DEFINED INCLUDE AND EXISTS "${INCLUDE}")
    list(APPEND args "--include=${INCLUDE}")
  endif()
  if(DESCRIPTION)
    list(APPEND args "--name=${DESCRIPTION}")
  endif()
  execute_process(COMMAND ${env} "${HELP2MAN}" ${args} "${PROGRAM}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "help2man failed on ${PROGRAM}: ${rc}")
  endif()
endif()
# -n keeps the name and time stamp of the file out of the archive, as Debian wants.
execute_process(COMMAND "${GZIP}" -9nf "${page}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed: ${rc}")
endif()
file(RENAME "${page}.gz" "${OUT}")

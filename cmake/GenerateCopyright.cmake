# Writes the package's copyright file: TEMPLATE with @LICENSE_TEXT@ replaced by the licence
# text the agent prints for --license, indented as a continuation of the licence field.
# Called with -DOUT=<file> -DTEMPLATE=<copyright.in> -DAGENT=<binary>.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND env -i PATH=/usr/bin:/bin "${AGENT}" --config-file= --license
                OUTPUT_VARIABLE license RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${AGENT} --license failed: ${rc}")
endif()
string(STRIP "${license}" license)
string(REPLACE "\t" "        " license "${license}")
# Every line gets one leading space; a line with nothing else on it becomes " .". The text is
# not split into a CMake list: licence texts are full of semicolons and brackets.
string(REGEX REPLACE "[ \t]+\n" "\n" license "${license}")
string(REPLACE "\n" "\n " body " ${license}")
string(REPLACE "\n \n" "\n .\n" body "${body}")
# A run of blank lines overlaps itself in one pass; the second pass catches the rest.
string(REPLACE "\n \n" "\n .\n" body "${body}")
string(APPEND body "\n")
file(READ "${TEMPLATE}" text)
string(REPLACE "@LICENSE_TEXT@\n" "${body}" text "${text}")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)

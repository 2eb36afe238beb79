# Writes the one-line build description: build time, compiler, platform and the 40-character
# source revision as its last word. Called with -DOUT=<file.cc> -DSRC=<source dir>
# -DCOMPILER=<id and version> -DPLATFORM=<system-processor>.
execute_process(COMMAND git rev-parse HEAD WORKING_DIRECTORY "${SRC}"
                OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                RESULT_VARIABLE rc)
string(LENGTH "${rev}" revlen)
if(NOT rc EQUAL 0 OR NOT revlen EQUAL 40)
  set(rev "0000000000000000000000000000000000000000")
endif()
string(TIMESTAMP when "%Y-%m-%dT%H:%M:%SZ" UTC)
set(line "built ${when} with ${COMPILER} for ${PLATFORM} from ${rev}")
file(WRITE "${OUT}.tmp"
  "// Generated at build time.\n"
  "#include \"qz_redis_metrics/build_info.h\"\n\n"
  "namespace qz::redis_metrics {\n\n"
  "const char* BuildDescription() { return \"${line}\"; }\n\n"
  "}  // namespace qz::redis_metrics\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)

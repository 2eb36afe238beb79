# Writes the licence text printed by "--license": the copyright files of the libraries the
# agent links, as Debian ships them, followed by the terms-of-service notice.
# Called with -DOUT=<file.cc> -DDOCS=<dir;dir;...>.
set(text "qz-redis-metrics includes the following open-source components.\n")
foreach(dir IN LISTS DOCS)
  if(EXISTS "${dir}/copyright")
    get_filename_component(pkg "${dir}" NAME)
    file(READ "${dir}/copyright" body)
    string(APPEND text "\n==== ${pkg} ====\n\n${body}")
  endif()
endforeach()
string(APPEND text
  "\nUse of qz-redis-metrics is governed by the current terms of service of Orvasta, "
  "which you accepted when you installed the agent.")
# Raw string pieces below the compilers' literal length limits.
set(pieces "")
string(LENGTH "${text}" len)
set(pos 0)
while(pos LESS len)
  string(SUBSTRING "${text}" ${pos} 8000 piece)
  string(APPEND pieces "    R\"qzlicense(${piece})qzlicense\"\n")
  math(EXPR pos "${pos} + 8000")
endwhile()
file(WRITE "${OUT}.tmp"
  "// Generated at build time from the copyright files of the linked libraries.\n"
  "#include \"agents/metricagent/license.h\"\n\n"
  "namespace qz::metricagent {\n\n"
  "const char* LicenseText() {\n  return\n${pieces}      ;\n}\n\n"
  "}  // namespace qz::metricagent\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)

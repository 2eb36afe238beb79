# Writes the system's CA bundle into a C++ source file as a byte array, so that the program
# carries a set of trusted roots of its own. Run as: cmake -DIN=bundle.pem -DOUT=file.cc -P ...
if(NOT EXISTS "${IN}")
  message(FATAL_ERROR "CA bundle ${IN} not found (install the ca-certificates package)")
endif()
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" length)
if(length EQUAL 0)
  message(FATAL_ERROR "CA bundle ${IN} is empty")
endif()
# Sixteen bytes a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
       "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp"
     "// Generated at build time from ${IN}; do not edit.\n"
     "#include <cstddef>\n\n"
     "namespace qz::common::netsetup::internal {\n\n"
     "extern const unsigned char kEmbeddedRoots[];\n"
     "extern const std::size_t kEmbeddedRootsSize;\n\n"
     "const unsigned char kEmbeddedRoots[] = {\n${bytes}\n};\n"
     "const std::size_t kEmbeddedRootsSize = sizeof(kEmbeddedRoots);\n\n"
     "}  // namespace qz::common::netsetup::internal\n")
file(RENAME "${OUT}.tmp" "${OUT}")

# Third-party libraries, all from Debian packages (scripts/setup.sh installs them). Their
# headers are system headers so that our warning flags do not apply to them.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# cpp-httplib as Debian ships it: a header and a compiled library built with OpenSSL and zlib.
# The test fakes and the sink tool use it; the agent does not.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
if(QZ_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QZ_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

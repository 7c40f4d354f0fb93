# Every dependency comes from Debian's packages (scripts/install-deps installs them).
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
# Debian's libboost1.81-dev, never the default 1.74 package.
find_package(Boost 1.81 EXACT REQUIRED)
# The Python module: Debian's interpreter, never the first python3 on PATH (a shim elsewhere,
# without the packages the tests import).
set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "")
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
if(QUREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QUREL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

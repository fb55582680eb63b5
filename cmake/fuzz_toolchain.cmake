# The libFuzzer targets need clang and its libFuzzer runtime (Debian: clang-14 and
# libclang-rt-14-dev, which scripts/install-deps.sh installs and scripts/fuzz.sh uses). Both are
# checked here so that a wrong compiler stops the configure with the way out, not the build with
# an unknown -fsanitize value.

if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR
    "KESTRUNE_FUZZ=ON needs clang, but the C++ compiler is ${CMAKE_CXX_COMPILER_ID} "
    "${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER}). Configure a build directory of its "
    "own with -DCMAKE_CXX_COMPILER=clang++-14, as scripts/fuzz.sh does.")
endif()

include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer,address,undefined")
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }
]] KESTRUNE_HAVE_LIBFUZZER)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_QUIET)
if(NOT KESTRUNE_HAVE_LIBFUZZER)
  unset(KESTRUNE_HAVE_LIBFUZZER CACHE)  # checked again at the next configure
  message(FATAL_ERROR
    "KESTRUNE_FUZZ=ON: ${CMAKE_CXX_COMPILER} ${CMAKE_CXX_COMPILER_VERSION} cannot link a "
    "libFuzzer target with AddressSanitizer and UndefinedBehaviorSanitizer. Install its runtime "
    "(for clang 14: libclang-rt-14-dev) or choose the clang that has it.")
endif()

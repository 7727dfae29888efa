# Everything here comes from Debian packages that scripts/install-deps installs.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
# libcrypto of OpenSSL 3: the record cipher and SHA-256 with the processor's vector and hash
# instructions (Debian package libssl-dev).
pkg_check_modules(libcrypto IMPORTED_TARGET libcrypto>=3.0)
if(NOT libcrypto_FOUND)
  message(FATAL_ERROR "libcrypto 3 (OpenSSL) is missing: install the Debian package libssl-dev (scripts/install-deps)")
endif()
pkg_check_modules(argon2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(deflate REQUIRED IMPORTED_TARGET libdeflate)
# Unicode lower-casing orders folder listings the same way for every language.
pkg_check_modules(icu REQUIRED IMPORTED_TARGET icu-uc)

if(TAVRIK_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(ZLIB REQUIRED)
  include(GoogleTest)
endif()
if(TAVRIK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  find_package(ZLIB REQUIRED)
endif()
# Real screenshots come as PNG files (codec round trips and benchmarks).
if(TAVRIK_BUILD_TESTS OR TAVRIK_BUILD_BENCH)
  pkg_check_modules(png REQUIRED IMPORTED_TARGET libpng)
endif()

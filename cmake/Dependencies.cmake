# Everything here comes from Debian packages that scripts/install-deps installs. A missing one stops
# configuring at once, on every machine, with the package that brings it: nothing is left out quietly.

function(tavrik_missing what package)
  message(FATAL_ERROR "${what} is missing: install the Debian package ${package} (scripts/install-deps installs "
                      "everything the build needs)")
endfunction()

# tavrik_require_package(<CMake package> <Debian package>): find_package, failing with the package.
macro(tavrik_require_package name package)
  find_package(${name} QUIET)
  if(NOT ${name}_FOUND)
    tavrik_missing("${name}" ${package})
  endif()
endmacro()

# tavrik_require_module(<prefix> <pkg-config module> <Debian package>): an imported target
# PkgConfig::<prefix>, failing with the package.
macro(tavrik_require_module prefix module package)
  pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
  if(NOT ${prefix}_FOUND)
    tavrik_missing("${module}" ${package})
  endif()
endmacro()

# tavrik_require_program(<variable> <program> <Debian package> [PATHS ...]): a program that tests or
# benchmarks start, found now rather than when they run.
function(tavrik_require_program variable program package)
  find_program(${variable} ${program} ${ARGN})
  if(NOT ${variable})
    tavrik_missing("${program}" ${package})
  endif()
endfunction()

find_package(PkgConfig QUIET)
if(NOT PkgConfig_FOUND)
  tavrik_missing("pkg-config" pkg-config)
endif()
find_package(Threads REQUIRED)
tavrik_require_package(fmt libfmt-dev)

tavrik_require_module(sodium libsodium libsodium-dev)
# libcrypto of OpenSSL 3: SHA-256 with the processor's hash instructions, HMAC and HKDF.
tavrik_require_module(libcrypto "libcrypto>=3.0" libssl-dev)
# libgcrypt: ChaCha20-Poly1305 of the records, cipher and authenticator in one vector pass.
tavrik_require_module(gcrypt "libgcrypt>=1.9" libgcrypt20-dev)
tavrik_require_module(argon2 libargon2 libargon2-dev)
tavrik_require_module(deflate libdeflate libdeflate-dev)
# Unicode lower-casing orders folder listings the same way for every language.
tavrik_require_module(icu icu-uc libicu-dev)

if(TAVRIK_BUILD_TESTS)
  tavrik_require_package(GTest "libgtest-dev libgmock-dev")
  include(GoogleTest)
endif()
if(TAVRIK_BUILD_BENCH)
  tavrik_require_package(benchmark libbenchmark-dev)
endif()
if(TAVRIK_BUILD_TESTS OR TAVRIK_BUILD_BENCH)
  tavrik_require_package(ZLIB zlib1g-dev)
  # Real screenshots come as PNG files (codec round trips and benchmarks).
  tavrik_require_module(png libpng libpng-dev)
endif()

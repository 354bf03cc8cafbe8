# The third-party libraries, one target each, so that the modules name them the same way
# whatever the link: dep_curl, dep_httplib, dep_re2, dep_yaml_cpp, dep_pugixml, dep_fmt;
# OpenSSL::SSL and OpenSSL::Crypto come from find_package in both links.
#
# Default link: Debian's shared libraries.
# Lean link (ENACTOR_LEAN_LINK, the release preset): static libstdc++ and libgcc; libcurl for
# HTTP and HTTPS only and cpp-httplib built from Debian's source packages by
# scripts/lean-deps.sh (cached); Debian's static archives of OpenSSL, nghttp2, zlib, RE2,
# yaml-cpp and pugixml; fmt header-only; unused sections dropped at link time. The binaries
# then need only the C library at run time.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)

foreach(dep IN ITEMS dep_curl dep_httplib dep_re2 dep_yaml_cpp dep_pugixml dep_fmt)
  add_library(${dep} INTERFACE)
endforeach()

if(NOT ENACTOR_LEAN_LINK)
  find_package(OpenSSL REQUIRED)
  find_package(pugixml REQUIRED)
  find_package(yaml-cpp REQUIRED)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(dep_curl INTERFACE PkgConfig::CURL)
  target_link_libraries(dep_httplib INTERFACE PkgConfig::HTTPLIB)
  target_link_libraries(dep_re2 INTERFACE PkgConfig::RE2)
  target_link_libraries(dep_yaml_cpp INTERFACE yaml-cpp)
  target_link_libraries(dep_pugixml INTERFACE pugixml::pugixml)
  target_link_libraries(dep_fmt INTERFACE fmt::fmt)
  return()
endif()

set(ENACTOR_LEAN_PREFIX "" CACHE PATH "Prefix of a lean-deps.sh build to use instead of running it")
set(lean_prefix "${ENACTOR_LEAN_PREFIX}")
if(NOT lean_prefix)
  # Run at every configure: it answers at once from its cache, and rebuilds when a pin or
  # one of the Debian archives it was built against changes.
  execute_process(
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/lean-deps.sh
    OUTPUT_VARIABLE lean_out RESULT_VARIABLE lean_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT lean_rc EQUAL 0)
    message(FATAL_ERROR "scripts/lean-deps.sh failed (its messages are above); "
                        "configure with -DENACTOR_LEAN_LINK=OFF for a build on Debian's shared libraries")
  endif()
  string(REGEX REPLACE ".*\n" "" lean_prefix "${lean_out}")
endif()
message(STATUS "lean link: static libraries from ${lean_prefix}")
# What the binary was linked from, carried inside it (cmd/rde-enactor/libraries.cpp).
file(READ ${lean_prefix}/VERSIONS lean_versions)
string(STRIP "${lean_versions}" lean_versions)
foreach(pkg IN ITEMS libre2-dev libyaml-cpp-dev libpugixml-dev libfmt-dev)
  execute_process(COMMAND dpkg-query -W -f=\${Version} ${pkg} OUTPUT_VARIABLE v ERROR_QUIET)
  string(APPEND lean_versions ", ${pkg} ${v}")
endforeach()
set(ENACTOR_LINKED_LIBRARIES "${lean_versions}")

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)

# One of Debian's static archives, as an imported target.
function(enactor_static_archive target file)
  find_library(${target}_archive NAMES ${file} REQUIRED NO_CACHE)
  add_library(${target} STATIC IMPORTED)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${${target}_archive})
  if(ARGN)
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${ARGN}")
  endif()
endfunction()
enactor_static_archive(lean_z libz.a)
enactor_static_archive(lean_nghttp2 libnghttp2.a)
enactor_static_archive(lean_re2 libre2.a Threads::Threads)
enactor_static_archive(lean_yaml_cpp libyaml-cpp.a)
enactor_static_archive(lean_pugixml libpugixml.a)

add_library(lean_curl STATIC IMPORTED)
set_target_properties(lean_curl PROPERTIES
  IMPORTED_LOCATION ${lean_prefix}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${lean_prefix}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "lean_nghttp2;OpenSSL::SSL;OpenSSL::Crypto;lean_z;Threads::Threads;${CMAKE_DL_LIBS}")
target_link_libraries(dep_curl INTERFACE lean_curl)

# cpp-httplib's implementation, compiled once; third-party code, so its warnings are not ours.
add_library(lean_httplib STATIC ${lean_prefix}/httplib/httplib.cc)
target_include_directories(lean_httplib SYSTEM BEFORE PUBLIC ${lean_prefix}/httplib)
target_compile_definitions(lean_httplib PUBLIC CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT)
target_compile_options(lean_httplib PRIVATE -w)
target_link_libraries(lean_httplib PUBLIC OpenSSL::SSL OpenSSL::Crypto lean_z Threads::Threads)
target_link_libraries(dep_httplib INTERFACE lean_httplib)

target_link_libraries(dep_re2 INTERFACE lean_re2)
target_link_libraries(dep_yaml_cpp INTERFACE lean_yaml_cpp)
target_link_libraries(dep_pugixml INTERFACE lean_pugixml)
target_link_libraries(dep_fmt INTERFACE fmt::fmt-header-only)

add_compile_options(-ffunction-sections -fdata-sections)
# Relative relocations packed (DT_RELR, glibc 2.36): a PIE without a large table to read at start.
add_link_options(-static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,-z,pack-relative-relocs)

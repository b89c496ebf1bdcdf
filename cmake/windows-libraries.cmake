# The Windows build's libraries: static archives cross-built from Debian's
# sources (scripts/build-windows-deps), zlib from Debian's libz-mingw-w64-dev.
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# OpenSSL's Windows parts: sockets, the certificate store, the system's
# random numbers.
target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 crypt32 bcrypt)

find_path(KESTRUNE_LIBXML2_INCLUDE libxml/parser.h PATH_SUFFIXES libxml2 REQUIRED)
find_library(KESTRUNE_LIBXML2_LIBRARY NAMES libxml2.a xml2 REQUIRED)
add_library(kestrune_libxml2 INTERFACE)
target_include_directories(kestrune_libxml2 INTERFACE ${KESTRUNE_LIBXML2_INCLUDE})
target_compile_definitions(kestrune_libxml2 INTERFACE LIBXML_STATIC)
target_link_libraries(kestrune_libxml2 INTERFACE ${KESTRUNE_LIBXML2_LIBRARY} ws2_32)

find_path(KESTRUNE_LIBZIP_INCLUDE zip.h REQUIRED)
find_library(KESTRUNE_LIBZIP_LIBRARY NAMES libzip.a zip REQUIRED)
find_library(KESTRUNE_ZLIB_LIBRARY NAMES libz.a REQUIRED)
add_library(kestrune_libzip INTERFACE)
target_include_directories(kestrune_libzip INTERFACE ${KESTRUNE_LIBZIP_INCLUDE})
target_compile_definitions(kestrune_libzip INTERFACE ZIP_STATIC)
# libzip's AES entries are OpenSSL's: it links after libzip.
target_link_libraries(kestrune_libzip INTERFACE ${KESTRUNE_LIBZIP_LIBRARY} ${KESTRUNE_ZLIB_LIBRARY}
  OpenSSL::Crypto advapi32)

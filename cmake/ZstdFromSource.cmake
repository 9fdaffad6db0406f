# zstd for Windows, compiled from Debian's source package that the set-up
# script unpacks. Two static libraries: the decoder alone for the launcher,
# and the whole library (multi-threaded compressor included) for the packer.
set(VORTEL_ZSTD_SOURCE_DIR "${CMAKE_SOURCE_DIR}/build/deps/zstd-src" CACHE PATH "Debian's zstd source tree")
set(_zstd_lib "${VORTEL_ZSTD_SOURCE_DIR}/lib")
if(NOT EXISTS "${_zstd_lib}/zstd.h")
  message(FATAL_ERROR "zstd sources not found in ${VORTEL_ZSTD_SOURCE_DIR}; run scripts/setup.sh first")
endif()

set(_zstd_common
  ${_zstd_lib}/common/debug.c ${_zstd_lib}/common/entropy_common.c ${_zstd_lib}/common/error_private.c
  ${_zstd_lib}/common/fse_decompress.c ${_zstd_lib}/common/pool.c ${_zstd_lib}/common/threading.c
  ${_zstd_lib}/common/xxhash.c ${_zstd_lib}/common/zstd_common.c)
set(_zstd_decompress
  ${_zstd_lib}/decompress/huf_decompress.c ${_zstd_lib}/decompress/zstd_ddict.c
  ${_zstd_lib}/decompress/zstd_decompress.c ${_zstd_lib}/decompress/zstd_decompress_block.c)
file(GLOB _zstd_compress ${_zstd_lib}/compress/*.c)

add_library(zstd_decoder STATIC ${_zstd_common} ${_zstd_decompress})
target_include_directories(zstd_decoder SYSTEM PUBLIC ${_zstd_lib})
# The amd64 assembly Huffman decoder is for ELF targets; Windows takes the C path.
target_compile_definitions(zstd_decoder PRIVATE ZSTD_DISABLE_ASM ZSTD_LEGACY_SUPPORT=0)
target_compile_options(zstd_decoder PRIVATE -O3)

add_library(zstd_full STATIC ${_zstd_common} ${_zstd_decompress} ${_zstd_compress})
target_include_directories(zstd_full SYSTEM PUBLIC ${_zstd_lib})
target_compile_definitions(zstd_full PRIVATE ZSTD_DISABLE_ASM ZSTD_LEGACY_SUPPORT=0 ZSTD_MULTITHREAD)
target_compile_options(zstd_full PRIVATE -O3)

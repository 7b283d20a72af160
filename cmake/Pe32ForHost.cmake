# The firmware image for the host build's emulator tests.
#
# The host build compiles the image itself, from the same sources with the
# same toolchain file and build type as the pe32 preset, as an external
# project in build/pe32/: a fresh machine then runs the emulator tests with
# the default workflow alone. FLASHPEIM_PE32_IMAGE names an image that was
# built elsewhere (its .map beside it) instead. Without clang and lld-link,
# and without that path, the emulator tests skip and say why.
set(FLASHPEIM_PE32_IMAGE "" CACHE FILEPATH
    "An existing FlashPeim.efi (with its .map beside it) for the emulator tests")

set(FLASHPEIM_PE32_IMAGE_FOR_TESTS "")
if(FLASHPEIM_PE32_IMAGE)
  set(FLASHPEIM_PE32_IMAGE_FOR_TESTS ${FLASHPEIM_PE32_IMAGE})
else()
  find_program(FLASHPEIM_HOST_CLANGXX clang++)
  find_program(FLASHPEIM_HOST_LLD_LINK lld-link)
  find_program(FLASHPEIM_HOST_LLVM_AR llvm-ar)
  if(FLASHPEIM_HOST_CLANGXX AND FLASHPEIM_HOST_LLD_LINK AND FLASHPEIM_HOST_LLVM_AR)
    include(ExternalProject)
    ExternalProject_Add(pe32_image
      SOURCE_DIR ${CMAKE_SOURCE_DIR}
      BINARY_DIR ${CMAKE_BINARY_DIR}/pe32
      CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/i686-pe32.cmake
                 -DFLASHPEIM_PE32=ON -DCMAKE_BUILD_TYPE=MinSizeRel
      # The image, its map and its .ffs only: the header, size and stack checks
      # belong to the pe32 workflow, and the emulator tests and the check of
      # docs/integration.md's figures are what judge this copy.
      BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target FlashPeim.efi FlashPeim.ffs
      INSTALL_COMMAND ""
      BUILD_ALWAYS ON
      BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/pe32/FlashPeim.efi ${CMAKE_BINARY_DIR}/pe32/FlashPeim.map
                       ${CMAKE_BINARY_DIR}/pe32/FlashPeim.ffs
      # The sub-build's own configure and compile lines go to logs in
      # pe32_image-prefix/src/pe32_image-stamp/, printed only when a step fails.
      LOG_CONFIGURE ON
      LOG_BUILD ON
      LOG_OUTPUT_ON_FAILURE ON)
    set(FLASHPEIM_PE32_IMAGE_FOR_TESTS ${CMAKE_BINARY_DIR}/pe32/FlashPeim.efi)
  else()
    message(STATUS "clang++/lld-link/llvm-ar not found: the emulator tests will skip")
  endif()
endif()

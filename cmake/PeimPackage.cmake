# Packages the firmware image for a platform build: FlashPeim.ffs (the image as
# a PEIM file: dependency on installed memory, the PE32 section on the image's
# alignment, user-interface and version sections), and for a platform that
# builds its volumes itself the binary-module FlashPeim.inf (from
# cmake/FlashPeim.inf.in) with the bare dependency expression FlashPeim.depex.
# tools/fwpack does the packaging.
#
# With FLASHPEIM_OVMF_TEST the build also makes the probe PEIM, places both
# files into a copy of the system's 32-bit OVMF and adds the tests that boot it.

find_program(FLASHPEIM_PYTHON3 NAMES python3 REQUIRED)
set(FLASHPEIM_FWPACK ${CMAKE_SOURCE_DIR}/tools/fwpack/fwpack.py)

# The module's file name in every firmware volume; fixed for the life of the module.
set(FLASHPEIM_FILE_GUID 39A79A35-2FF6-463F-9DE0-628002023165)
set(FLASHPEIM_PACKAGE_VERSION 1.0)
set(PEI_MEMORY_DISCOVERED_PPI_GUID F894643D-C449-42D1-8EA8-85BDD8C65BDE)

set(FLASHPEIM_FFS ${CMAKE_BINARY_DIR}/FlashPeim.ffs)
set(FLASHPEIM_INF ${CMAKE_BINARY_DIR}/FlashPeim.inf)
set(FLASHPEIM_DEPEX ${CMAKE_BINARY_DIR}/FlashPeim.depex)

configure_file(${CMAKE_SOURCE_DIR}/cmake/FlashPeim.inf.in ${FLASHPEIM_INF} @ONLY)

add_custom_command(
  OUTPUT ${FLASHPEIM_FFS} ${FLASHPEIM_DEPEX}
  COMMAND ${FLASHPEIM_PYTHON3} ${FLASHPEIM_FWPACK} peim --pe32 ${FLASHPEIM_IMAGE}
          --guid ${FLASHPEIM_FILE_GUID} --name FlashPeim --version ${FLASHPEIM_PACKAGE_VERSION}
          --depex-ppi ${PEI_MEMORY_DISCOVERED_PPI_GUID} --out ${FLASHPEIM_FFS}
          --depex-out ${FLASHPEIM_DEPEX}
  DEPENDS ${FLASHPEIM_IMAGE} ${FLASHPEIM_FWPACK}
  COMMENT "Packaging FlashPeim.ffs"
  VERBATIM)
add_custom_target(peim_package ALL DEPENDS ${FLASHPEIM_FFS} ${FLASHPEIM_DEPEX})
add_dependencies(peim_package firmware_image)

option(FLASHPEIM_OVMF_TEST "Boot the image inside 32-bit OVMF under QEMU as a test" OFF)
if(FLASHPEIM_OVMF_TEST)
  enable_testing()
  add_subdirectory(tests/ovmf)
  add_subdirectory(tests/tools/fwpack)
endif()

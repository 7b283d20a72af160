# Links the module library into the PE32 firmware image and checks the result.
#
# lld-link is run directly: the module is freestanding, so the link takes the
# whole library (/wholearchive, so every object must resolve, not only the ones
# the entry point reaches), no default libraries and no C runtime. lld-link
# fails on any undefined symbol; /force is never given. /Brepro replaces the
# time stamp with a content hash so the same sources give the same image;
# the image exports nothing, so the import library lld-link writes for a /dll
# is kept out of the way. The objects are compiled with one section per function
# and per datum, so /opt:ref drops whatever nothing reaches from the entry point
# (compiler helpers the code no longer calls, for one). Identical functions are
# not folded (/opt:noicf): every function keeps its own address, which a debugger
# or an emulator that intercepts a primitive by its map symbol relies on.

# The stack check is a Python script over the objects' -fstack-usage files.
find_program(FLASHPEIM_PYTHON NAMES python3 REQUIRED)

set(FLASHPEIM_IMAGE ${CMAKE_BINARY_DIR}/FlashPeim.efi)
set(FLASHPEIM_IMAGE_MAP ${CMAKE_BINARY_DIR}/FlashPeim.map)
set(FLASHPEIM_IMAGE_CHECKED ${CMAKE_BINARY_DIR}/FlashPeim.checked)

add_custom_command(
  OUTPUT ${FLASHPEIM_IMAGE} ${FLASHPEIM_IMAGE_MAP}
  COMMAND ${FLASHPEIM_LLD_LINK} /nologo /machine:x86 /subsystem:efi_boot_service_driver
          /entry:FlashPeimEntry /nodefaultlib /dll /driver /align:32 /filealign:32 /Brepro
          /opt:ref /opt:noicf
          /implib:${CMAKE_BINARY_DIR}/CMakeFiles/FlashPeim.lib
          /wholearchive:$<TARGET_FILE:flashpeim_module> /out:${FLASHPEIM_IMAGE}
          /map:${FLASHPEIM_IMAGE_MAP}
  DEPENDS flashpeim_module
  COMMENT "Linking PE32 image FlashPeim.efi"
  VERBATIM)

add_custom_command(
  OUTPUT ${FLASHPEIM_IMAGE_CHECKED}
  COMMAND ${CMAKE_COMMAND} -E env LLVM_READOBJ=${FLASHPEIM_LLVM_READOBJ}
          LLVM_NM=${FLASHPEIM_LLVM_NM} LLVM_OBJDUMP=${FLASHPEIM_LLVM_OBJDUMP}
          ${CMAKE_SOURCE_DIR}/cmake/check-image.sh ${FLASHPEIM_IMAGE} ${FLASHPEIM_IMAGE_MAP}
          $<TARGET_FILE:flashpeim_module>
  COMMAND ${CMAKE_COMMAND} -E touch ${FLASHPEIM_IMAGE_CHECKED}
  COMMAND ${FLASHPEIM_PYTHON} ${CMAKE_SOURCE_DIR}/cmake/check-stack.py
          --objdump ${FLASHPEIM_LLVM_OBJDUMP} --map ${FLASHPEIM_IMAGE_MAP}
          $<TARGET_OBJECTS:flashpeim_module>
  DEPENDS ${FLASHPEIM_IMAGE} ${FLASHPEIM_IMAGE_MAP} ${CMAKE_SOURCE_DIR}/cmake/check-image.sh
          ${CMAKE_SOURCE_DIR}/cmake/check-stack.py ${CMAKE_SOURCE_DIR}/cmake/image-budgets.txt
  COMMENT "Checking FlashPeim.efi: headers, size and stack"
  COMMAND_EXPAND_LISTS
  VERBATIM)

add_custom_target(firmware_image ALL DEPENDS ${FLASHPEIM_IMAGE_CHECKED})

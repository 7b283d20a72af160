# Link-time-optimised copies of static libraries, for the executables whose
# speed matters (flashsim).
#
# A whole-part write makes hundreds of millions of primitive calls from the
# module's polling loops into the simulated board. Only with the module, the
# board and the primitives in one optimisation unit do those calls inline, as
# they would in one firmware image. The copies are built from the same sources
# with the same options as the originals; the test executables keep linking the
# originals.
#
# Under link-time optimisation the module's objects are merged before the
# linker script that gathers the module's writable data (engine/ModuleState.ld)
# sees them, so it finds nothing: an executable linked with the copies can put
# the host engine on one board per process, and ResetModuleImage stops the
# process if it is put on a second. (For the same reason the test tree must not be
# configured with CMAKE_INTERPROCEDURAL_OPTIMIZATION on.)
include_guard(GLOBAL)
include(CheckIPOSupported)

option(FLASHPEIM_LTO_TOOLS "Link flashsim with link-time-optimised copies of the libraries" ON)

if(FLASHPEIM_LTO_TOOLS)
  check_ipo_supported(RESULT flashpeim_ipo_supported OUTPUT flashpeim_ipo_output LANGUAGES CXX)
  if(NOT flashpeim_ipo_supported)
    message(STATUS "flashsim without link-time optimisation: ${flashpeim_ipo_output}")
    set(FLASHPEIM_LTO_TOOLS OFF)
  endif()
endif()

# Options of the copies and of their link. With GCC they also unroll loops and
# peel short ones completely, and the inlining limits are raised so that the
# one-microsecond stall, with the board's counter and spin inlined into it,
# still inlines into the command engine's waits: across the call the clock and
# counters would have to be stored and reloaded, on every ready poll. (With
# GCC the copies are also compiled from a training profile:
# cmake/ProfileGuided.cmake.)
set(FLASHPEIM_LTO_OPTIONS "")
if(FLASHPEIM_LTO_TOOLS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(FLASHPEIM_LTO_OPTIONS -funroll-loops --param=max-completely-peel-times=32
      --param=max-inline-insns-auto=500 --param=inline-unit-growth=100)
endif()

# flashpeim_lto_copies(<library>...): for each library L, makes L_lto from L's
# sources, include directories, compile options and definitions and interface
# link options, with its link dependencies on the other listed libraries
# pointing at their copies. Without link-time optimisation L_lto is an alias of L.
function(flashpeim_lto_copies)
  foreach(library IN LISTS ARGN)
    if(NOT FLASHPEIM_LTO_TOOLS)
      add_library(${library}_lto ALIAS ${library})
      continue()
    endif()
    get_target_property(sources ${library} SOURCES)
    add_library(${library}_lto STATIC ${sources})
    foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_OPTIONS
                     COMPILE_DEFINITIONS INTERFACE_LINK_OPTIONS)
      get_target_property(value ${library} ${property})
      if(value)
        set_property(TARGET ${library}_lto PROPERTY ${property} "${value}")
      else()
        set_property(TARGET ${library}_lto PROPERTY ${property} "")
      endif()
    endforeach()
    # Steps the original waits for (a generated header) come first for the copy too.
    get_target_property(steps ${library} MANUALLY_ADDED_DEPENDENCIES)
    if(steps)
      add_dependencies(${library}_lto ${steps})
    endif()
    set_property(TARGET ${library}_lto PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
    target_compile_options(${library}_lto PRIVATE ${FLASHPEIM_LTO_OPTIONS})
    get_target_property(dependencies ${library} LINK_LIBRARIES)
    if(dependencies)
      set(mapped "")
      foreach(dependency IN LISTS dependencies)
        # Entries added from another directory come between ::@ scope markers.
        if(dependency MATCHES "^::@")
          continue()
        elseif(dependency IN_LIST ARGN)
          list(APPEND mapped ${dependency}_lto)
        else()
          list(APPEND mapped ${dependency})
        endif()
      endforeach()
      target_link_libraries(${library}_lto PUBLIC ${mapped})
    endif()
  endforeach()
endfunction()

# flashpeim_lto_executable(<target>): links <target>, which links the _lto
# libraries, with link-time optimisation and the copies' options.
function(flashpeim_lto_executable target)
  if(FLASHPEIM_LTO_TOOLS)
    set_property(TARGET ${target} PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
    target_link_options(${target} PRIVATE ${FLASHPEIM_LTO_OPTIONS})
  endif()
endfunction()

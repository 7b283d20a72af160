# Profile-guided optimisation of flashsim's link-time-optimised copies (GCC).
#
# In a whole-part write the module's polling loops run tens of millions of
# times, and without a profile GCC lays them out and optimises them by
# guesses: it takes the one-microsecond stall inside the ready poll for a cold
# path, for one, and keeps a real division there where a multiplication would
# do. So the build first makes an instrumented flashsim, in a tree of its own
# (flashsim-training/, the same sources, options and build type), runs it over
# the jobs whose speed is measured (cmake/profile-train.py), and compiles the
# copies with what it counted. Only code generation changes; the tests keep
# linking the plain libraries.
#
# GCC finds a function's counts by the object's path relative to its tree,
# which is why the instrumented twin is built in a tree of the same shape
# rather than as other targets of this one. The training is ordered before
# every object of the copies, so a changed source is instrumented, trained and
# compiled with its fresh count in one build; a copy whose source did not
# change keeps the code made from the earlier count.
#
# The instrumented tree and its run roughly double a fresh build, so only the
# release preset (build-release/, what bench/run.sh measures) turns this on;
# the other presets build the copies without a profile.
include_guard(GLOBAL)

option(FLASHPEIM_PGO_TOOLS "Build flashsim's optimised copies from a training profile (GCC)" OFF)
if(FLASHPEIM_PGO_TOOLS AND NOT (FLASHPEIM_LTO_TOOLS AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
  message(STATUS "flashsim without a training profile: it needs GCC and FLASHPEIM_LTO_TOOLS")
  set(FLASHPEIM_PGO_TOOLS OFF)
endif()
# Set only in the training tree: its copies count what they run.
option(FLASHPEIM_PGO_GENERATE "Instrument flashsim's optimised copies (the training tree)" OFF)
mark_as_advanced(FLASHPEIM_PGO_GENERATE)

# flashpeim_profile_guided(<executable> <library>...): <executable> and the
# _lto copies of the libraries (those given to flashpeim_lto_copies) are
# compiled from the training profile, or instrumented in the training tree.
function(flashpeim_profile_guided executable)
  if(FLASHPEIM_PGO_GENERATE)
    # Counters without atomics: the tool is single-threaded.
    set(generate -fprofile-generate -fprofile-update=single)
    foreach(library IN LISTS ARGN)
      target_compile_options(${library}_lto PRIVATE ${generate})
    endforeach()
    target_link_options(${executable} PRIVATE ${generate})
    return()
  endif()
  if(NOT FLASHPEIM_PGO_TOOLS)
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  include(ExternalProject)
  set(tree ${CMAKE_BINARY_DIR}/${executable}-training)
  file(RELATIVE_PATH here ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  ExternalProject_Add(${executable}_training
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${tree}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
               -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
               "-DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}"
               "-DCMAKE_CXX_FLAGS_${config}=${CMAKE_CXX_FLAGS_${config}}"
               "-DCMAKE_EXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
               -DFLASHPEIM_PGO_GENERATE=ON -DFLASHPEIM_PGO_TOOLS=OFF -DFLASHPEIM_BENCH=OFF
               -DFLASHPEIM_LTO_TOOLS=ON
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target ${executable}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${tree}/bin/${executable}
    # The training tree's configure and compile lines go to logs in
    # ${executable}_training-prefix/src/${executable}_training-stamp/, printed
    # only when a step fails.
    LOG_CONFIGURE ON
    LOG_BUILD ON
    LOG_OUTPUT_ON_FAILURE ON)

  # GCC writes each object's counts beside it (<object>.gcda), where the
  # copy's object of the same path in this tree looks for them.
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${executable}-profile.stamp)
  set(data -DFROM=${tree}/${here}/CMakeFiles -DTO=${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles
           -P ${CMAKE_SOURCE_DIR}/cmake/ProfileData.cmake)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSTEP=clear ${data}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/profile-train.py
            ${tree}/bin/${executable} ${tree}/profile-run
    COMMAND ${CMAKE_COMMAND} -DSTEP=hand-over ${data}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${tree}/bin/${executable} ${CMAKE_SOURCE_DIR}/cmake/profile-train.py
            ${CMAKE_SOURCE_DIR}/cmake/ProfileData.cmake
    COMMENT "Training ${executable} for its profile-guided build"
    VERBATIM)
  add_custom_target(${executable}_profile DEPENDS ${stamp})
  add_dependencies(${executable}_profile ${executable}_training)

  # Code the training never reached is optimised as without a profile
  # (-fprofile-partial-training), not as code that never runs.
  set(use -fprofile-use -fprofile-partial-training -Wno-missing-profile)
  foreach(library IN LISTS ARGN)
    target_compile_options(${library}_lto PRIVATE ${use})
    add_dependencies(${library}_lto ${executable}_profile)
  endforeach()
  target_link_options(${executable} PRIVATE ${use})
endfunction()

# flashpeim_runs_executable(<target> <executable>...): <target> (a test or a
# benchmark) starts the executables as processes, so they have to be built
# before it can run, but nothing of them goes into its compile.
#
# add_dependencies would hold back every object of <target> until the
# executables are linked; flashsim's link-time-optimised link is among the
# longest steps of a fresh build, and the test objects waiting behind it made
# it the critical path. With Ninja the executables are made inputs of
# <target>'s link instead, so the objects compile alongside them and the link
# still waits (`--target <target>` builds them as well). Other generators get
# the plain target dependency.
include_guard(GLOBAL)

function(flashpeim_runs_executable target)
  foreach(executable IN LISTS ARGN)
    if(CMAKE_GENERATOR MATCHES "Ninja")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${executable}>)
    else()
      add_dependencies(${target} ${executable})
    endif()
  endforeach()
endfunction()

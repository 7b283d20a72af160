# The training profile's files (cmake/ProfileGuided.cmake), as a script:
#   cmake -DFROM=<dir> -DTO=<dir> -DSTEP=clear|hand-over -P ProfileData.cmake
# clear:     removes the counts of an earlier training under FROM, which the
#            instrumented program would add to;
# hand-over: copies every FROM/<path>.gcda to TO/<path>.gcda.
if(NOT FROM OR NOT TO OR NOT STEP)
  message(FATAL_ERROR "ProfileData.cmake needs -DFROM=, -DTO= and -DSTEP=clear|hand-over")
endif()
file(GLOB_RECURSE counts RELATIVE "${FROM}" "${FROM}/*.gcda")
if(STEP STREQUAL "clear")
  foreach(count IN LISTS counts)
    file(REMOVE "${FROM}/${count}")
  endforeach()
elseif(STEP STREQUAL "hand-over")
  if(NOT counts)
    message(FATAL_ERROR "the training wrote no profile under ${FROM}")
  endif()
  foreach(count IN LISTS counts)
    get_filename_component(directory "${TO}/${count}" DIRECTORY)
    file(MAKE_DIRECTORY "${directory}")
    file(COPY_FILE "${FROM}/${count}" "${TO}/${count}" ONLY_IF_DIFFERENT)
  endforeach()
else()
  message(FATAL_ERROR "ProfileData.cmake: unknown STEP ${STEP}")
endif()

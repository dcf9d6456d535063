# Runs "quorvel.exe thumbs CLIP --count 3 --out OUT" under Wine and checks that
# three PNG thumbnails came out.
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND ${RUN} ${TOOL} thumbs ${CLIP} --count 3 --out Z:${OUT} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "quorvel.exe thumbs failed (${rc}): ${out}${err}")
endif()
file(GLOB thumbs ${OUT}/*.png)
list(LENGTH thumbs count)
if(NOT count EQUAL 3)
  message(FATAL_ERROR "${count} thumbnails in ${OUT}, not 3: ${out}${err}")
endif()
foreach(thumb ${thumbs})
  file(READ ${thumb} head LIMIT 8 HEX)
  if(NOT head STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "${thumb} is no PNG file")
  endif()
endforeach()

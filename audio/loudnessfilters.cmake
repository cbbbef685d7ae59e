# Generates the equal-loudness filter table from the coefficient file:
#   cmake -DINPUT=<tsv> -DOUTPUT=<cpp> -P loudnessfilters.cmake
# Rows come out in the analysis' own rate order, whatever the file's order; a
# rate missing from the file, a rate the analysis filters by no row of its own
# (88200 Hz is measured through the 44100 Hz row) or a row of the wrong length
# stops the build.
set(rates 96000 64000 48000 44100 32000 24000 22050 16000 12000 11025 8000)
file(STRINGS "${INPUT}" lines)
foreach(line IN LISTS lines)
  if(line MATCHES "^([0-9]+)\t(yule|butter)\t([^\t]+)\t([^\t]+)$")
    list(FIND rates "${CMAKE_MATCH_1}" known)
    if(known EQUAL -1)
      message(FATAL_ERROR "${INPUT}: a ${CMAKE_MATCH_2} row for ${CMAKE_MATCH_1} Hz, a rate with no row of its own")
    endif()
    set(coef_${CMAKE_MATCH_1}_${CMAKE_MATCH_2}_b "${CMAKE_MATCH_3}")
    set(coef_${CMAKE_MATCH_1}_${CMAKE_MATCH_2}_a "${CMAKE_MATCH_4}")
  endif()
endforeach()

function(emit_rows out filter part count)
  set(text "")
  foreach(rate IN LISTS rates)
    set(values "${coef_${rate}_${filter}_${part}}")
    if(values STREQUAL "")
      message(FATAL_ERROR "${INPUT}: no ${filter} ${part} row for ${rate} Hz")
    endif()
    string(REGEX REPLACE " +" ";" values "${values}")
    list(LENGTH values n)
    if(NOT n EQUAL count)
      message(FATAL_ERROR "${INPUT}: ${filter} ${part} row for ${rate} Hz has ${n} values, not ${count}")
    endif()
    list(TRANSFORM values APPEND "f")
    list(JOIN values ", " joined)
    string(APPEND text "    {${joined}}, // ${rate}\n")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

emit_rows(yule_b yule b 11)
emit_rows(yule_a yule a 10)
emit_rows(butter_b butter b 3)
emit_rows(butter_a butter a 2)
list(JOIN rates ", " rate_list)

file(WRITE "${OUTPUT}.new" "// Generated from ${INPUT} by audio/loudnessfilters.cmake; do not edit.
#include \"audio/loudness.h\"

namespace loudnessFilters {
const int rates[rowCount] = {${rate_list}};
const float yuleB[rowCount][11] = {
${yule_b}};
const float yuleA[rowCount][10] = {
${yule_a}};
const float butterB[rowCount][3] = {
${butter_b}};
const float butterA[rowCount][2] = {
${butter_a}};
} // namespace loudnessFilters
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")

# Configures and builds the fuzz targets with clang in their own tree, for
# the short fuzz runs of a build made with another compiler (or without
# NORWIX_BUILD_FUZZ). Variables: SOURCE, TREE, CLANG, CLANGXX, TARGETS
# (comma-separated).
string(REPLACE "," ";" targets "${TARGETS}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${TREE}
          -DCMAKE_C_COMPILER=${CLANG} -DCMAKE_CXX_COMPILER=${CLANGXX}
          -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORWIX_BUILD_FUZZ=ON
          -DNORWIX_BUILD_BENCH=OFF -DNORWIX_BUILD_TOOLS=OFF
  RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the fuzz build in ${TREE} failed")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${TREE} --parallel 2 --target ${targets}
  RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the fuzz targets in ${TREE} failed")
endif()

# Included from bench/CMakeLists.txt: convert_bench times the BGRA conversion
# (and colour_bench the other matrices, depths and tone mapping) against
# libyuv (Debian libyuv-dev), a benchmark-only dependency. Without it
# the benchmark is left out and nothing else changes.
find_path(VP_LIBYUV_INCLUDE_DIR libyuv.h)
find_library(VP_LIBYUV_LIBRARY yuv)
if(VP_LIBYUV_INCLUDE_DIR AND VP_LIBYUV_LIBRARY)
  add_executable(convert_bench ${CMAKE_CURRENT_LIST_DIR}/convert_bench.cpp)
  target_include_directories(convert_bench SYSTEM PRIVATE ${VP_LIBYUV_INCLUDE_DIR})
  target_link_libraries(convert_bench PRIVATE vp_convert ${VP_LIBYUV_LIBRARY})
  vp_warnings(convert_bench)
  add_executable(colour_bench ${CMAKE_CURRENT_LIST_DIR}/colour_bench.cpp)
  target_include_directories(colour_bench SYSTEM PRIVATE ${VP_LIBYUV_INCLUDE_DIR})
  target_link_libraries(colour_bench PRIVATE vp_convert ${VP_LIBYUV_LIBRARY})
  vp_warnings(colour_bench)
else()
  message(STATUS "libyuv not found (apt-get install libyuv-dev): convert_bench is not built")
endif()

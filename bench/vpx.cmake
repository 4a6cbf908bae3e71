# The whole video decode path (included by bench/CMakeLists.txt): demuxer
# layer -> VpxDecoder -> picture queue, beside libvpx alone in the same
# process; decode_vs_vpxdec.sh adds vpxdec (Debian vpx-tools) on the same file.
if(TARGET vp_vpx AND TARGET webmdemux)
  add_executable(vpx_bench ${CMAKE_CURRENT_LIST_DIR}/vpx_bench.cpp)
  target_link_libraries(vpx_bench PRIVATE vp_vpx webmdemux vp_core)
  vp_warnings(vpx_bench)
endif()

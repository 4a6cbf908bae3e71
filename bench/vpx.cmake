# The whole video decode path (included by bench/CMakeLists.txt): demuxer
# layer -> VpxDecoder -> picture queue, beside libvpx alone in the same
# process; decode_vs_vpxdec.sh adds vpxdec (Debian vpx-tools) on the same file.
add_executable(vpx_bench ${CMAKE_CURRENT_LIST_DIR}/vpx_bench.cpp)
target_link_libraries(vpx_bench PRIVATE vp_test_common vp_vpx)
vp_warnings(vpx_bench)

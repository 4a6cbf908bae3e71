# The whole video decode path (included by bench/CMakeLists.txt): demuxer
# layer -> VpxDecoder -> picture queue, beside libvpx alone in the same
# process; decode_vs_vpxdec.sh adds vpxdec (Debian vpx-tools) on the same file.
add_executable(vpx_bench ${CMAKE_CURRENT_LIST_DIR}/vpx_bench.cpp)
target_link_libraries(vpx_bench PRIVATE vp_test_common vp_video_factory)
vp_warnings(vpx_bench)

# Several real-time players at once (overload_bench.cpp); overload.sh runs it
# pinned to two cores for the overload and scale figures.
add_executable(overload_bench ${CMAKE_CURRENT_LIST_DIR}/overload_bench.cpp
  ${PROJECT_SOURCE_DIR}/tools/vp-play/wav_sink.cpp)
target_include_directories(overload_bench PRIVATE ${PROJECT_SOURCE_DIR}/tools/vp-play)
target_link_libraries(overload_bench PRIVATE vp_controller vp_webm vp_video_factory vp_audio_factory webmdemux vp_core)
vp_warnings(overload_bench)

# Seek latency against the codec alone decoding from the key frame
# (seek_bench.cpp);
# seek_vs_ffmpeg.sh sets ffmpeg -ss beside it.
add_executable(seek_bench ${CMAKE_CURRENT_LIST_DIR}/seek_bench.cpp
  ${PROJECT_SOURCE_DIR}/tools/vp-play/wav_sink.cpp)
target_include_directories(seek_bench PRIVATE ${PROJECT_SOURCE_DIR}/tools/vp-play)
target_link_libraries(seek_bench PRIVATE vp_test_common vp_controller vp_webm vp_video_factory vp_audio_factory webmdemux vp_core
  vp_av1)
vp_warnings(seek_bench)

# Opus decoding speed (included by bench/CMakeLists.txt): OpusAudioDecoder
# against libopus alone in the same process, on a WebM file's Opus track.
pkg_check_modules(BENCH_OPUS REQUIRED IMPORTED_TARGET opus)
add_executable(opus_bench ${CMAKE_CURRENT_LIST_DIR}/opus_bench.cpp)
target_link_libraries(opus_bench PRIVATE vp_test_common vp_audio_factory PkgConfig::BENCH_OPUS)
vp_warnings(opus_bench)

# Vorbis decoding speed (included by bench/CMakeLists.txt). The decoder runs
# against libvorbis alone in the same process; vorbis_vs_ffmpeg.sh adds
# ffmpeg's libvorbis decoder on the same file.
add_executable(vorbis_bench ${CMAKE_CURRENT_LIST_DIR}/vorbis_bench.cpp)
target_link_libraries(vorbis_bench PRIVATE vp_test_common vp_audio_factory)
vp_warnings(vorbis_bench)

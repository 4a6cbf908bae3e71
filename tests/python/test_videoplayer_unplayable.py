"""Tracks the module cannot play, and a corrupt timestamp, through the script
surface: each is told once (on_error, validate, one log line naming the
CodecID or the reason), and what can play still plays, every picture of it.

The engine runs on its manual clock. A sink is given where the file's audio
would reach it; the audio here never plays, so the stopwatch keeps time."""

import pytest

import vell
import quaxel
from _videoplayer import VideoPlayer, State, VideoPlayerError

from audio_support import Output
from videoplayer_support import WAIT_TICKS, Recorder, data, settle, tick_until

STEP_NS = 10000000  # a quarter of a picture of the 25 fps fixtures
PICTURE_NS = 40000000


@pytest.fixture(autouse=True)
def manual_clock():
    vell.set_manual_clock(True)
    vell.clear_log_lines()
    yield
    settle()


@pytest.fixture
def sink():
    out = Output("ovra2", device="null")
    yield out.sink
    out.close()


def play_to_done(name, sink, pictures=None, gaps=None):
    """Plays `name` to DONE; the player, its recorder and the pictures written.

    With `pictures` (the count of a file whose pictures come every 40 ms),
    the clock moves on only once every picture due has been written: the
    workers run on the real clock, and on a loaded machine they fall behind
    a manual clock that moves 10 ms a tick, so pictures would come up late
    and be dropped, as they are in a player that cannot keep up. `gaps` maps
    the time of a picture to that of the next one shown where the file leaves
    a gap."""
    stream = vell.FileStream(data(name))
    player = VideoPlayer(stream, sink, 0, False)
    rec = Recorder(player, create_textures=False)
    assert tick_until(lambda: player.state >= State.INITIAL_BUFFERING)
    info = player.get_video_info()
    texture = quaxel.QuaTextureRes(max(info["width"], 1), max(info["height"], 1))
    player.bgra_texture = texture

    if pictures is None:
        assert tick_until(lambda: player.state == State.DONE, advance_ns=STEP_NS), player.state
        return player, rec, texture.region_writes, stream

    def caught_up():
        if player.state != State.PLAYING:
            return True
        # The picture shown is the one due: the next takes over only once it
        # is due by more than a millisecond (the rounding of WebM's
        # timestamps).
        shown = player.picture_time
        if texture.region_writes >= pictures:
            return True
        return shown is not None and player.media_time <= (gaps or {}).get(shown, shown + PICTURE_NS) + 1000000

    for _ in range(WAIT_TICKS):
        if player.state == State.DONE:
            break
        assert tick_until(caught_up), "the picture due at %d ns never came" % player.media_time
        vell.advance_clock(STEP_NS)
        vell.tick()
    assert player.state == State.DONE, player.state
    return player, rec, texture.region_writes, stream


def log_lines(text):
    return [line for line in vell.log_lines() if line[0] == "_videoplayer" and text in line[3]]


NOT_SUPPORTED = "audio codec is not supported"
UNPLAYABLE_AUDIO = [
    ("aac_audio.webm", NOT_SUPPORTED, "audio track A_AAC: audio codec is not supported"),
    ("vorbis_bad_setup.webm", NOT_SUPPORTED, "audio track A_VORBIS: audio codec is not supported"),
    ("vorbis_no_private.webm", NOT_SUPPORTED, "audio track A_VORBIS: no codec headers"),
    # Fails once playback has started: no packet decodes.
    ("vorbis_not_audio.webm", "unexpected error", "audio track A_VORBIS: unexpected error"),
]


@pytest.mark.parametrize("name,message,logged", UNPLAYABLE_AUDIO, ids=[c[0] for c in UNPLAYABLE_AUDIO])
def test_UnplayableAudioWithASink_ToldOnceAndEveryPictureShown(name, message, logged, sink):
    player, rec, writes, _ = play_to_done(name, sink, pictures=50)
    assert rec.errors == 1
    with pytest.raises(VideoPlayerError) as info:
        player.validate()
    assert str(info.value) == message
    assert writes == 50, "an audio failure never blanks the video"
    assert len(log_lines(logged)) == 1, vell.log_lines()
    assert rec.states[-1] == State.DONE


def test_UnsupportedVideo_ToldAsVideoCodecNotSupportedWithItsCodecId():
    player, rec, writes, _ = play_to_done("mpeg4_video.webm", None)
    assert rec.errors == 1
    with pytest.raises(VideoPlayerError) as info:
        player.validate()
    assert str(info.value) == "video codec is not supported"
    assert len(log_lines("video track V_MPEG4/ISO/ASP: video codec is not supported")) == 1
    assert writes == 0


@pytest.mark.parametrize("with_sink", [False, True])
def test_CorruptClusterTimestamp_TheBlocksAreNotShownAndTheRestPlays(with_sink, sink):
    # The pictures come every 40 ms from 3 ms, but for the Cluster between
    # the ones at 363 and 803 ms.
    player, rec, writes, _ = play_to_done("corrupt_cluster_time.webm", sink if with_sink else None, pictures=40,
                                          gaps={363000000: 803000000})
    assert rec.errors == 0
    player.validate()
    # 50 pictures, of which the 10 of the Cluster stamped 22.9 s are not shown.
    assert writes == 40
    assert len(log_lines("lies far from the blocks around it")) == 1, vell.log_lines()


INFO = [
    ("vp9_vorbis.webm", {"videoCodec": 2, "audioCodec": 1, "audioChannels": 2, "audioRate": 44100}),
    ("vp8_vorbis.webm", {"videoCodec": 1, "audioCodec": 1, "audioChannels": 2, "audioRate": 48000}),
    ("aac_audio.webm", {"videoCodec": 2, "audioCodec": 0, "audioChannels": 1, "audioRate": 48000}),
    ("mpeg4_video.webm", {"videoCodec": 0, "audioCodec": 1, "audioChannels": 1, "audioRate": 48000}),
    ("video_only.webm", {"videoCodec": 1, "audioCodec": 0, "audioChannels": 0, "audioRate": 0}),
]


@pytest.mark.parametrize("name,expected", INFO, ids=[c[0] for c in INFO])
def test_VideoInfo_NamesTheCodecsAndTheAudioFormat(name, expected):
    stream = vell.FileStream(data(name))
    player = VideoPlayer(stream, None, 0, False)
    assert tick_until(lambda: player.state >= State.INITIAL_BUFFERING)
    info = player.get_video_info()
    assert {key: info[key] for key in expected} == expected
    assert {"width", "height", "hasAlpha"} <= set(info)

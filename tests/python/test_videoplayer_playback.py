"""Playback through the script surface: callbacks, textures, seek, pause, errors.

The engine runs on its manual clock: media time moves only when a test
advances it, so which picture is due is exact. The worker threads still run
on their own, so a test that waits for them ticks until what it waits for
has happened (bounded by a tick count, never by time)."""

import random
import time

import pytest

import vell
import quaxel
from _videoplayer import VideoPlayer, State, VideoPlayerError

from videoplayer_support import (players_leave_nothing, Recorder, ReferencePictures, data, play_until_playing, settle, tick_frames,
                                 tick_to_done_in_step, tick_until)

FRAME_NS = 40000000  # the 25 fps fixtures
FIRST_NS = 3000000   # where their first picture is, in the files with audio


@pytest.fixture(autouse=True)
def manual_clock():
    vell.set_manual_clock(True)
    yield
    settle()


def start(name="vp8_vorbis.webm", create_textures=True, looped=False):
    stream = vell.FileStream(data(name))
    player = VideoPlayer(stream, None, 0, looped)
    return player, stream, Recorder(player, create_textures)


def texture_lines():
    return [line[3] for line in vell.log_lines() if line[0] == "_videoplayer" and "texture" in line[3]]


def test_create_textures_once_per_picture_size_until_a_texture_is_assigned():
    vell.clear_log_lines()
    player, stream, rec = start()
    assert tick_until(lambda: player.state == State.PLAYING)
    assert rec.creates == [(96, 64)], "asked first in the frame that reached PLAYING"
    tick_frames(4)
    vell.advance_clock(FIRST_NS + 2 * FRAME_NS)  # new pictures, the same size
    tick_frames(4)
    assert rec.creates == [(96, 64)], "not asked again on every frame"
    texture = quaxel.QuaTextureRes(96, 64)
    player.bgra_texture = texture
    tick_frames(3)
    assert len(rec.creates) == 1
    assert texture.region_writes == 1
    # The player holds the texture weakly: one the script does not keep goes.
    del texture
    vell.advance_clock(FRAME_NS)
    tick_frames(3)
    vell.advance_clock(FRAME_NS)
    tick_frames(3)
    assert rec.creates == [(96, 64)] * 2, "asked once more: the texture went away"
    assert len(texture_lines()) == 1, "logged once per player"
    assert "texture is gone" in texture_lines()[0]


def test_create_textures_not_asked_before_playing_or_without_video():
    player, stream, rec = start("audio_only.webm")
    assert tick_until(lambda: player.state >= State.PLAYING)
    tick_frames(5, FRAME_NS)
    assert rec.creates == []


def test_wrong_size_texture_asked_once_per_size_logged_once_and_never_written():
    vell.clear_log_lines()
    player, stream, rec = start()
    small = quaxel.QuaTextureRes(48, 32)
    player.bgra_texture = small
    assert tick_until(lambda: player.state == State.PLAYING)
    assert rec.creates == [(96, 64)]
    tick_frames(3)
    vell.advance_clock(FIRST_NS)
    for _ in range(3):  # new pictures of the same size
        vell.advance_clock(FRAME_NS)
        tick_frames(3)
    assert rec.creates == [(96, 64)], "one size, one request"
    assert small.region_writes == 0
    assert player.bgra_texture is small
    assert texture_lines() == ["VideoPlayer: the texture is 48x32, the pictures 96x64; nothing is drawn until a "
                               "texture of the pictures' size is set"]


def test_wrong_size_texture_replaced_inside_the_callback_is_written_in_the_same_frame():
    player, stream, rec = start()
    wrong = quaxel.QuaTextureRes(640, 360)
    player.bgra_texture = wrong
    right = quaxel.QuaTextureRes(96, 64)

    def assign(pl, width, height):
        pl.bgra_texture = right
    rec.on_create = assign
    assert tick_until(lambda: rec.creates)
    assert right.region_writes == 1
    assert wrong.region_writes == 0
    assert player.bgra_texture is right
    assert any(right.pixels())


def test_no_texture_one_made_inside_the_callback_is_written_in_the_same_frame():
    player, stream, rec = start()
    made = []

    def make(pl, width, height):
        made.append(quaxel.QuaTextureRes(width, height))
        pl.bgra_texture = made[-1]
    rec.on_create = make
    assert tick_until(lambda: rec.creates)
    assert len(made) == 1
    assert made[0].region_writes == 1, "the first picture goes out on the tick of its texture"
    assert any(made[0].pixels())


def test_not_ready_texture_is_not_written_until_the_next_picture_once_ready():
    player, stream, rec = start()
    texture = quaxel.QuaTextureRes(96, 64)
    texture.ready = False
    player.bgra_texture = texture
    assert tick_until(lambda: player.state == State.PLAYING)
    assert rec.creates == [(96, 64)]
    texture.ready = True
    tick_frames(2)
    assert texture.region_writes == 0, "each picture is tried once"
    assert tick_until(lambda: texture.region_writes == 1, advance_ns=FRAME_NS)


def test_texture_assigned_while_paused_writes_the_current_picture_once_on_the_next_frame():
    player, stream, rec = start(create_textures=False)
    assert tick_until(lambda: player.state == State.PLAYING)
    player.pause()
    assert player.is_paused is True
    texture = quaxel.QuaTextureRes(96, 64)
    player.bgra_texture = texture
    tick_frames(1)
    assert texture.region_writes == 1
    tick_frames(10, FRAME_NS)
    assert texture.region_writes == 1
    # Assigning again forgets the last upload: the same picture goes again.
    player.bgra_texture = texture
    tick_frames(1)
    assert texture.region_writes == 2


def test_convert_pictures_off_pictures_shown_and_counted_but_never_written():
    # A run that looks at no picture: they are timed, shown and counted, but
    # unconverted, so not even a texture assigned meanwhile gets one; turned
    # on again, the pictures made from then on are written.
    player, stream, rec = start("video_only.webm", create_textures=False)
    assert player.convert_pictures is True
    player.convert_pictures = False
    for bad in ("no", None, 2.0):
        with pytest.raises(TypeError):
            player.convert_pictures = bad
    assert player.convert_pictures is False
    texture = quaxel.QuaTextureRes(64, 48)
    player.bgra_texture = texture
    assert tick_until(lambda: player.state == State.PLAYING)
    tick_frames(10, FRAME_NS)
    assert player.playback_statistics["picturesShown"] >= 5
    assert texture.region_writes == 0 and player.pictures_written == 0
    player.convert_pictures = True
    assert tick_until(lambda: texture.region_writes > 0, advance_ns=FRAME_NS)
    assert rec.errors == 0


def test_pause_resume_media_time_holds_while_paused_and_moves_after():
    player, stream, rec = start()
    assert tick_until(lambda: player.state == State.PLAYING)
    # Steps shorter than a picture keep the queues full, so that no
    # rebuffering pause can mix with the user's.
    tick_frames(1, 1000000)
    held = player.media_time
    assert held == 1000000
    player.pause()
    player.pause()  # a second pause is ignored, so one resume is enough
    tick_frames(5, FRAME_NS)
    assert player.media_time == held and player.is_paused
    player.resume()
    tick_frames(1, 1000000)
    assert player.media_time == held + 1000000 and not player.is_paused
    assert player.state == State.PLAYING


def test_clear_textures_zeroes_every_channel_and_without_a_texture_does_nothing():
    player, stream, rec = start()
    assert player.clear_textures() is None
    texture = quaxel.QuaTextureRes(96, 64)
    player.bgra_texture = texture
    assert tick_until(lambda: texture.region_writes == 1)
    assert any(texture.pixels())
    vell.fail_allocations_with_tag("VideoPlayer::ClearTextures")
    try:
        player.clear_textures()  # no buffer: nothing written, nothing raised
    finally:
        vell.clear_allocation_failures()
    assert texture.region_writes == 1
    player.clear_textures()
    assert texture.region_writes == 2
    assert texture.pixels() == bytes(96 * 64 * 4)


@pytest.mark.parametrize("name", ["not_ebml.bin", "trunc_ebml_header.webm", "matroska_doctype.mkv"])
def test_invalid_stream_one_error_validate_raises_then_done_is_reported(name):
    player, stream, rec = start(name)
    assert tick_until(lambda: player.state == State.DONE)
    tick_frames(5)
    assert rec.errors == 1
    # Every end is reported as a state, a failure's too: the error first.
    assert rec.events[-2:] == ["error", State.DONE] and rec.states.count(State.DONE) == 1
    with pytest.raises(VideoPlayerError) as info:
        player.validate()
    assert str(info.value) == "video stream is invalid (could not read metadata)"
    assert player.state == State.DONE
    with pytest.raises(VideoPlayerError) as info:
        player.get_video_info()
    assert str(info.value) == "video stream is invalid (could not read metadata)", "not 'not yet parsed'"


@pytest.mark.parametrize("name, video_id, audio_id", [
    ("matroska_doctype.mkv", "V_VP8", "A_VORBIS"),  # ffmpeg's Matroska
    ("vp9_opus.mkv", "V_VP9", "A_OPUS"),            # mkvmerge's
    ("av1_opus.mkv", "V_AV1", "A_OPUS"),
])
def test_matroska_refused_unless_accepted_then_plays_its_tracks(name, video_id, audio_id):
    refused = VideoPlayer(vell.FileStream(data(name)), None, 0, False)
    stream = vell.FileStream(data(name))
    player = VideoPlayer(stream, None, 0, False, True)
    rec = Recorder(player, True)
    rec.keep_textures()
    assert tick_to_done_in_step(player, 40_000_000, FRAME_NS)  # 25 pictures a second
    assert rec.errors == 0
    player.validate()
    assert player.playback_statistics["picturesShown"] == 50
    assert (player.video_codec_id, player.audio_codec_id) == (video_id, audio_id)
    assert refused.state == State.DONE
    with pytest.raises(VideoPlayerError, match="could not read metadata"):
        refused.validate()


def test_codec_ids_the_tracks_as_the_file_names_them():
    stream = vell.ThrottledStream(data("h264_aac.mkv"), 1_000_000)
    stream.stall()  # the headers cannot have been read yet
    player = VideoPlayer(stream, None, 0, False, True)
    tick_frames(5)
    assert player.video_codec_id == ""  # before the headers
    stream.resume()
    assert tick_until(lambda: player.state == State.DONE, advance_ns=FRAME_NS)
    assert player.video_codec_id == "V_MPEG4/ISO/AVC"
    with pytest.raises(VideoPlayerError, match="^video codec is not supported$"):
        player.validate()


def test_end_done_reported_once_and_the_texture_keeps_the_last_picture():
    player, stream, rec = start("video_only.webm")
    texture = quaxel.QuaTextureRes(64, 48)
    player.bgra_texture = texture
    assert tick_until(lambda: player.state == State.DONE, advance_ns=FRAME_NS)
    last = texture.pixels()
    writes = texture.region_writes
    tick_frames(10, FRAME_NS)
    assert rec.states.count(State.DONE) == 1
    assert rec.states[-1] == State.DONE
    assert rec.errors == 0
    assert texture.region_writes == writes and texture.pixels() == last
    refs = ReferencePictures("video_only.webm")
    try:
        assert refs.index_of(last) == len(refs) - 1
    finally:
        refs.close()


def test_seek_plays_from_the_targets_picture():
    refs = ReferencePictures("vp8_vorbis.webm")
    try:
        player, stream, rec = start(create_textures=False)
        texture = quaxel.QuaTextureRes(96, 64)
        player.bgra_texture = texture
        assert tick_until(lambda: player.state == State.PLAYING)
        player.seek(1000000000)
        assert player.state == State.INITIAL_BUFFERING
        assert player.media_time == 1000000000
        assert tick_until(lambda: player.state == State.PLAYING)
        assert tick_until(lambda: refs.index_of(texture.pixels()) == 25)  # the picture at 1003 ms
        assert rec.states[-2:] == [State.INITIAL_BUFFERING, State.PLAYING]
    finally:
        refs.close()


def shown_picture(texture, refs):
    return refs.index_of(texture.pixels())


@pytest.mark.parametrize("when", ["PARSING_METADATA", "INITIAL_BUFFERING", "DONE", "twice in one frame"])
def test_seek_kept_in_every_state_and_the_last_one_wins(when):
    # vp8_vorbis.webm: 25 fps from 3 ms; picture 25 is at 1003 ms.
    refs = ReferencePictures("vp8_vorbis.webm")
    try:
        player, stream, rec = start(create_textures=False)
        texture = quaxel.QuaTextureRes(96, 64)
        player.bgra_texture = texture
        if when == "INITIAL_BUFFERING":
            assert tick_until(lambda: player.state >= State.INITIAL_BUFFERING)
            if player.state != State.INITIAL_BUFFERING:
                pytest.skip("the queues filled within one frame")
        elif when == "DONE":
            assert tick_until(lambda: player.state == State.DONE, advance_ns=FRAME_NS)
        elif when == "twice in one frame":
            assert tick_until(lambda: player.state == State.PLAYING)
            player.seek(1800000000)
            vell.tick()
        assert player.state == State[when] if when in State.__members__ else True
        player.seek(1000000000)
        assert player.media_time == 1000000000
        assert tick_until(lambda: player.state == State.PLAYING)
        assert player.media_time == 1000000000
        assert tick_until(lambda: shown_picture(texture, refs) == 25)
        vell.advance_clock(2 * FRAME_NS)  # 1080 ms: picture 26 (1043 ms) is due
        assert tick_until(lambda: shown_picture(texture, refs) == 26), "plays on from there"
    finally:
        refs.close()


@pytest.mark.parametrize("target", [2003000001, 5 * 10**9, 2**63, 2**64 - 1], ids=str)
def test_seek_at_or_beyond_the_end_lands_there_with_one_reading(target):
    player, stream, rec = start(create_textures=False)
    assert tick_until(lambda: player.state == State.PLAYING)
    player.seek(target)
    # The last picture is decoded first (it is then shown in DONE).
    assert (player.state, player.media_time) == (State.INITIAL_BUFFERING, player.duration)
    assert tick_until(lambda: player.state == State.DONE)
    assert player.media_time == player.duration
    tick_frames(20, FRAME_NS)
    assert (player.state, player.media_time) == (State.DONE, 2003000000)
    assert rec.states[-1] == State.DONE
    player.seek(0)  # and back: plays again
    assert tick_until(lambda: player.state == State.PLAYING)


def test_tick_inside_a_callback_raises_runtime_error_and_runs_no_frame():
    player, stream, rec = start("video_only.webm")
    raised = []

    def nested(pl, *size):
        try:
            vell.tick()
        except RuntimeError as error:
            raised.append(str(error))
    rec.on_create = nested
    player.on_state_change = nested
    assert tick_until(lambda: player.state == State.PLAYING)
    assert raised and set(raised) == {"vell.tick() called during a tick (frames do not nest)"}
    assert len(raised) <= 4, "once per callback (three states, one texture request), no recursion"
    vell.tick()  # outside a frame: a frame as always


@pytest.mark.parametrize("raising", ["on_state_change", "on_error", "on_create_textures"])
def test_raising_callback_is_ignored_and_playback_goes_on(raising):
    calls = []

    def boom(*args):
        calls.append(args)
        raise ZeroDivisionError("from the callback")
    name = "not_ebml.bin" if raising == "on_error" else "vp8_vorbis.webm"
    player, stream, rec = start(name)
    setattr(player, raising, boom)
    expected = State.DONE if raising == "on_error" else State.PLAYING
    assert tick_until(lambda: player.state == expected and calls)
    tick_frames(3, FRAME_NS)
    assert calls


def test_texture_that_dies_is_simply_absent():
    player, stream, rec = start()
    texture = quaxel.QuaTextureRes(96, 64)
    player.bgra_texture = texture
    assert tick_until(lambda: texture.region_writes == 1)
    creates = len(rec.creates)
    del texture
    assert player.bgra_texture is None
    tick_frames(3, FRAME_NS)
    assert len(rec.creates) > creates, "without a texture it asks again"


def test_callbacks_receive_the_player_script_holds():
    player, stream, rec = start()
    seen = []
    player.on_state_change = lambda pl: seen.append(pl is player)
    assert tick_until(lambda: player.state == State.PLAYING)
    assert seen and all(seen)


# name, chroma shift, compare alpha, first picture, picture duration
FIXTURES = [
    ("vp8_vorbis.webm", (1, 1), True, FIRST_NS, FRAME_NS),
    ("vp9_vorbis.webm", (1, 1), True, FIRST_NS, FRAME_NS),
    ("video_only.webm", (1, 1), True, 0, 34000000),  # 30 fps; a little ahead stays on picture k
    ("odd_size.webm", (1, 1), True, 0, FRAME_NS),
    ("odd_size_vp8.webm", (1, 1), True, 0, FRAME_NS),
    ("sample.webm", (1, 1), True, FIRST_NS, FRAME_NS),
    ("vp9_444.webm", (0, 0), True, 0, FRAME_NS),
    ("vp9_422.webm", (1, 0), True, 0, FRAME_NS),
    ("vp9_440.webm", (0, 1), True, 0, FRAME_NS),
    ("vp8_alpha.webm", (1, 1), False, 0, FRAME_NS),  # the reference has no alpha plane: colours only
    ("vp9_alpha.webm", (1, 1), False, 0, FRAME_NS),
]


def colours(bgra):
    return bytes(b for i, b in enumerate(bgra) if i % 4 != 3)


@pytest.mark.parametrize("name,shift,alpha,first_ns,frame_ns", FIXTURES, ids=[f[0] for f in FIXTURES])
def test_pictures_the_texture_holds_the_decoders_pictures_in_order(name, shift, alpha, first_ns, frame_ns):
    refs = ReferencePictures(name, shift)
    try:
        first = refs.bgra(0)
        player, stream, rec = start(name, create_textures=False)
        assert tick_until(lambda: player.state == State.PLAYING)
        info = player.get_video_info()
        texture = quaxel.QuaTextureRes(info["width"], info["height"])
        player.bgra_texture = texture
        vell.advance_clock(first_ns)
        shown = []
        for _ in range(8):
            assert tick_until(lambda: texture.region_writes > len(shown))
            pixels = texture.pixels()
            assert len(pixels) == len(first)
            match = refs.index_of(pixels) if alpha else \
                next((i for i in range(len(refs)) if colours(refs.bgra(i)) == colours(pixels)), None)
            assert match is not None, "picture %d is not one of the decoder's" % len(shown)
            shown.append(match)
            vell.advance_clock(frame_ns)
        assert shown == list(range(shown[0], shown[0] + 8)), shown
        assert shown[0] == 0
    finally:
        refs.close()


def test_seek_storm_while_uploading_every_write_is_a_whole_picture_of_the_file():
    refs = ReferencePictures("sample.webm")
    try:
        player, stream, rec = start("sample.webm", create_textures=False, looped=True)
        texture = quaxel.QuaTextureRes(320, 180)
        player.bgra_texture = texture
        assert tick_until(lambda: player.state == State.PLAYING)
        rng = random.Random(7)
        checked = 0
        for i in range(150):
            player.seek(rng.randrange(0, 4000000000))
            for _ in range(rng.randrange(1, 4)):
                vell.advance_clock(FRAME_NS)
                vell.tick()
            if i % 30 == 29:
                writes = texture.region_writes
                assert tick_until(lambda: texture.region_writes > writes, advance_ns=FRAME_NS)
                assert refs.index_of(texture.pixels()) is not None
                checked += 1
        assert checked == 5
        assert rec.errors == 0
    finally:
        refs.close()


def test_looped_plays_on_past_the_end_of_the_file():
    player, stream, rec = start("video_only.webm", create_textures=False, looped=True)
    texture = quaxel.QuaTextureRes(64, 48)
    player.bgra_texture = texture
    assert tick_until(lambda: player.state == State.PLAYING)
    assert tick_until(lambda: player.media_time > 2500000000, advance_ns=34000000)
    assert player.state != State.DONE and State.DONE not in rec.states
    writes = texture.region_writes
    assert tick_until(lambda: texture.region_writes > writes, advance_ns=34000000)


def test_stalled_download_without_sound_rebuffers_and_plays_on_once_bytes_arrive():
    stream = vell.ThrottledStream(data("sample.webm"), 1)  # bytes come only as delivered
    stream.stall()
    stream.deliver(stream.size // 2)  # about the first two of four seconds
    player = VideoPlayer(stream)
    rec = Recorder(player, create_textures=False)
    try:
        assert tick_until(lambda: player.state == State.PLAYING)
        # How far the clock gets first depends on how fast the decoder keeps
        # up with the manual clock; that it stops and waits does not.
        assert tick_until(lambda: player.state in (State.BUFFERING, State.DONE), advance_ns=FRAME_NS)
        assert player.state == State.BUFFERING
        held = player.media_time
        tick_frames(25, FRAME_NS)
        # A picture still in the decoder when the input ran dry can end the
        # buffering early; the follow-up pause (2 s) still holds the clock.
        assert player.media_time == held
        assert player.state in (State.BUFFERING, State.FINISHING_BUFFERING)
    finally:
        stream.deliver(stream.size)  # a reader blocked on the stream holds the teardown
    assert tick_until(lambda: player.state == State.PLAYING, advance_ns=FRAME_NS)
    assert rec.states[-3:] == [State.BUFFERING, State.FINISHING_BUFFERING, State.PLAYING]
    assert tick_until(lambda: player.state == State.DONE, advance_ns=FRAME_NS)
    assert rec.errors == 0


# An audio stream the file does not have is not replaced by another: it is
# told with the count, and the video plays without sound.
@pytest.mark.parametrize("index, error", [(0, None), (1, None), (2, "audio stream 2: the file has 2 audio tracks"),
                                          (5, "audio stream 5: the file has 2 audio tracks")])
def test_audio_stream_beyond_the_files_tracks_is_an_error_with_the_count(index, error):
    from audio_support import Output
    out = Output("ovra2", device="null")
    try:
        player = VideoPlayer(vell.FileStream(data("two_audio.webm")), out.sink, index, False)
        rec = Recorder(player, create_textures=False)
        assert tick_until(lambda: player.state >= State.PLAYING, advance_ns=FRAME_NS)
        tick_frames(5, FRAME_NS)
        if error is None:
            player.validate()
            assert rec.errors == 0
        else:
            with pytest.raises(VideoPlayerError, match="^%s$" % error):
                player.validate()
            assert rec.errors == 1
            assert player.state in (State.PLAYING, State.BUFFERING, State.FINISHING_BUFFERING, State.DONE)
        tick_frames(20, FRAME_NS)
        # Measured only while a sink's audio plays.
        assert ("largestPictureToSoundGap" in player.playback_statistics) == (error is None)
        # A re-init lets go of the sink on this thread; a drop still stops it
        # on the teardown thread while the sink's own frame runs here.
        player.__init__(vell.FileStream(data("two_audio.webm")))
        del player, rec
        settle()
    finally:
        out.close()


# A recording still being written (live.webm: an unknown-size Segment, no
# Cues, as a recorder writes one) plays on as it grows and ends where the
# writer stopped.
def test_growing_file_plays_on_as_it_is_written_and_ends_with_it(tmp_path):
    import threading
    content = open(data("live.webm"), "rb").read()
    path = str(tmp_path / "recording.webm")
    with open(path, "wb") as f:
        f.write(content[:len(content) // 5])
    done = threading.Event()

    def write_the_rest():
        with open(path, "ab") as f:
            for at in range(len(content) // 5, len(content), 2000):
                f.write(content[at:at + 2000])
                f.flush()
                time.sleep(0.01)
        done.set()

    writer = threading.Thread(target=write_the_rest)
    writer.start()
    try:
        stream = vell.FileStream(path)
        player = VideoPlayer(stream, None, 0, False)
        rec = Recorder(player)
        # The clock stands while the file is written, whatever the pace of
        # the build: the reader meets the end of what is written again and
        # again, and only the pictures' timing waits.
        tick_until(lambda: done.is_set(), 20000)
        ended = tick_until(lambda: player.state == State.DONE, 20000, FRAME_NS // 4)
    finally:
        writer.join(10)
    assert done.is_set() and ended
    shown = player.playback_statistics["picturesShown"]
    assert shown >= 45, f"{shown} of the recording's 50 pictures"
    assert rec.errors == 0
    rec.detach()

"""The script surface of _videoplayer: names, argument rules, texts and docs."""

import itertools
import random

import pytest

import vell
import quaxel
import _videoplayer
from _videoplayer import VideoPlayer, State, VideoPlayerError

from videoplayer_support import players_leave_nothing, data, tick_frames, tick_until, settle, play_until_playing


@pytest.fixture
def stream():
    s = vell.FileStream(data("vp8_vorbis.webm"))
    yield s
    del s
    settle()


@pytest.fixture
def player(stream):
    p = VideoPlayer(stream)
    yield p
    del p


# (call, exception, text). Too many arguments report the required count,
# too few the total count: the texts keep that asymmetry.
COUNT_CASES = [
    ("init_none", lambda s, p: VideoPlayer(), TypeError, "Function expects 5 arguments."),
    ("init_six", lambda s, p: VideoPlayer(s, None, 0, False, False, 1), TypeError,
     "Function expects 1 arguments (4 optional)."),
    ("seek_none", lambda s, p: p.seek(), TypeError, "Function expects 1 argument."),
    ("seek_two", lambda s, p: p.seek(1, 2), TypeError, "Function expects 1 argument (0 optional)."),
    ("pause_one", lambda s, p: p.pause(1), TypeError, "Function expects 0 arguments (0 optional)."),
    ("resume_one", lambda s, p: p.resume(1), TypeError, "Function expects 0 arguments (0 optional)."),
    ("validate_one", lambda s, p: p.validate(None), TypeError, "Function expects 0 arguments (0 optional)."),
    ("info_one", lambda s, p: p.get_video_info(1), TypeError, "Function expects 0 arguments (0 optional)."),
    ("clear_one", lambda s, p: p.clear_textures(1), TypeError, "Function expects 0 arguments (0 optional)."),
]

# The fixtures' DefaultDuration (ns between pictures): video_only.webm is 30 fps,
# vp9_alpha.webm 25 fps.
FRAME_DURATION = 33333333
ALPHA_FRAME_DURATION = 40000000

MATCH_CASES = [
    ("stream_int", lambda s, p: VideoPlayer(5), "Could not match argument 0 to expected type: struct IVellStream."),
    ("stream_texture", lambda s, p: VideoPlayer(quaxel.QuaTextureRes(4, 4)),
     "Could not match argument 0 to expected type: struct IVellStream."),
    ("sink_int", lambda s, p: VideoPlayer(s, 7), "Could not match argument 1 to expected type: struct IAudioSinkExposed."),
    ("sink_stream", lambda s, p: VideoPlayer(s, s),
     "Could not match argument 1 to expected type: struct IAudioSinkExposed."),
    ("reinit_int", lambda s, p: p.__init__("x"), "Could not match argument 0 to expected type: struct IVellStream."),
]


@pytest.mark.parametrize("name,call,exception,text", COUNT_CASES, ids=[c[0] for c in COUNT_CASES])
def test_argument_count_wrong_count_raises_the_exact_text(stream, player, name, call, exception, text):
    with pytest.raises(exception) as info:
        call(stream, player)
    assert str(info.value) == text


@pytest.mark.parametrize("name,call,text", MATCH_CASES, ids=[c[0] for c in MATCH_CASES])
def test_argument_match_wrong_object_raises_the_exact_text(stream, player, name, call, text):
    with pytest.raises(TypeError) as info:
        call(stream, player)
    assert str(info.value) == text


@pytest.mark.parametrize("value,exception", [("1", TypeError), (1.5, TypeError), (-1, OverflowError),
                                             (1 << 32, OverflowError)])
def test_audio_stream_argument_not_an_unsigned_32_bit_integer_raises_the_host_error(stream, value, exception):
    with pytest.raises(exception):
        VideoPlayer(stream, None, value)


@pytest.mark.parametrize("value,exception", [(-1, OverflowError), (1 << 64, OverflowError), ("1", TypeError)])
def test_seek_not_an_unsigned_64_bit_integer_raises_and_changes_nothing(player, value, exception):
    state = player.state
    with pytest.raises(exception):
        player.seek(value)
    assert player.state == state


COLOUR_KEYS = {"colourMatrix", "colourRange", "colourTransfer", "colourPrimaries", "bitDepth"}


def track_info(player):
    """get_video_info() without its colour keys, which must all be there: they
    follow the pictures once one was converted (colour tests check them)."""
    info = player.get_video_info()
    assert COLOUR_KEYS <= set(info)
    return {key: value for key, value in info.items() if key not in COLOUR_KEYS}


def test_init_none_stream_raises_value_error_and_leaves_the_player_usable(stream, player):
    tick_until(lambda: player.state >= State.INITIAL_BUFFERING)
    before = player.state
    with pytest.raises(ValueError) as info:
        player.__init__(None)
    assert str(info.value) == "need a valid stream"
    assert player.state == before
    with pytest.raises(TypeError):
        player.__init__(stream, 7)
    assert player.state == before
    # A second attempt with a stream starts playback afresh.
    other = vell.FileStream(data("video_only.webm"))
    player.__init__(other, None, 0, True)
    assert player.state == State.PARSING_METADATA
    assert tick_until(lambda: player.state == State.PLAYING)
    assert track_info(player) == {"width": 64, "height": 48, "hasAlpha": 0, "videoCodec": 1,
                                  "audioCodec": 0, "audioChannels": 0, "audioRate": 0,
                                  "frameDuration": FRAME_DURATION}


def test_init_class_call_with_none_stream_raises_value_error():
    with pytest.raises(ValueError) as info:
        VideoPlayer(None)
    assert str(info.value) == "need a valid stream"
    settle()
    assert vell.instances().get("VideoPlayer", 0) == 0


def test_init_keyword_arguments_are_refused(stream):
    with pytest.raises(TypeError):
        VideoPlayer(stream=stream)


METHOD_DOCS = {
    "__init__": "Initializes video player.\n\n"
                ":param stream: opened input stream to the video (needs to be a vell stream)\n"
                ":param audio_sink: audio sink object (no audio output if omitted)\n"
                ":param audio_stream: audio track index (0 if omitted)\n"
                ":param looped: if the playback is looped (False by default)\n"
                ":param accept_matroska: also read files of EBML DocType matroska (False by default)\n",
    "pause": "Pauses playback",
    "resume": "Resumes playback after pausing",
    "seek": "Changes play position to a specified time\n:param time: seek time (from video start) in nanoseconds",
    "get_video_info": "",
    "validate": "Raises exception if any errors have occured during playback",
    "clear_textures": "Clears channel textures to black",
}

ATTRIBUTE_DOCS = {
    "state": "Current state of the player (read only). Member of State enum",
    "is_paused": "Is the playback paused (read only)",
    "bgra_texture": "BGRA8 output texture. Needs to be a valid quaxel.QuaTextureRes texture\n"
                    "with the size matching video size",
    "media_time": "Media playback time in nanoseconds",
    "duration": "Total media duration in nanoseconds",
    "downloaded_media_time": "Media time downloaded from input stream in nanoseconds",
    "audio_sink": "Audio sink object",
    "on_state_change": "Callback function that is called whenever video player state changes.\n"
                       "The function is called with single parameter which is the player instance",
    "on_error": "Callback function that is called whenever error occurs during asyncronous playback.\n"
                "The function is called with single parameter which is the player instance",
    "on_create_textures": "Callback function that is called when video player needs to change output texture "
                          "sizes.\nThe function is called with arguments player_instance, width, height (the "
                          "picture size in pixels)",
}


@pytest.mark.parametrize("name", sorted(METHOD_DOCS))
def test_docstrings_every_method_has_its_text(name):
    # Python shows an empty docstring as None.
    assert (VideoPlayer.__dict__[name].__doc__ or "") == METHOD_DOCS[name]


@pytest.mark.parametrize("name", sorted(ATTRIBUTE_DOCS))
def test_docstrings_every_attribute_has_its_text(name):
    assert VideoPlayer.__dict__[name].__doc__ == ATTRIBUTE_DOCS[name]


def test_module_publishes_exactly_its_names():
    public = {n for n in dir(_videoplayer) if not n.startswith("__")}
    # The names of the engine surface, and frame_at beside them.
    assert public == {"VideoPlayer", "State", "VideoPlayerError", "VellWrapper",
                      "Ovra2Sink", "WaveOutAudioSink", "frame_at"}
    assert _videoplayer.VellWrapper is type(vell.FileStream(data("video_only.webm"))).__mro__[-2]
    assert issubclass(VideoPlayer, _videoplayer.VellWrapper)
    assert VideoPlayer.__doc__ in (None, "")


STATES = [
    ("UNINITIALIZED", 0, "Player has not been properly initialized"),
    ("PARSING_METADATA", 1, "Player is receiving stream meta data"),
    ("INITIAL_BUFFERING", 2, "Player performs initial buffering of data"),
    ("PLAYING", 3, "Player is playing video"),
    ("BUFFERING", 4, "Player is buffering"),
    ("FINISHING_BUFFERING", 5, "Player performs after-buffering pause"),
    ("DONE", 6, "Player has finished playing video"),
]


def test_state_members_values_and_descriptions_in_order():
    assert [(m.name, int(m)) for m in State] == [(n, v) for n, v, _ in STATES]
    for name, value, description in STATES:
        assert State[name] == value
        assert State[name].__doc__ == description


def test_video_player_error_is_a_runtime_error_of_the_module():
    assert issubclass(VideoPlayerError, RuntimeError)
    assert VideoPlayerError.__name__ == "VideoPlayerError"
    assert VideoPlayerError.__module__ == "_videoplayer"
    assert _videoplayer.VideoPlayerError is VideoPlayerError


def test_get_video_info_before_the_headers_raises_then_gives_the_tracks_as_ints():
    vell.set_manual_clock(True)
    stream = vell.ThrottledStream(data("vp9_alpha.webm"), 1 << 30)
    stream.stall()
    player = VideoPlayer(stream)
    tick_until(lambda: True, ticks=3)
    assert player.state == State.PARSING_METADATA
    with pytest.raises(VideoPlayerError) as info:
        player.get_video_info()
    assert str(info.value) == "video information is not yet parsed"
    stream.resume()
    # Bytes arrive by the engine clock.
    assert tick_until(lambda: player.state >= State.INITIAL_BUFFERING, advance_ns=1000000)
    assert track_info(player) == {"width": 96, "height": 64, "hasAlpha": 1, "videoCodec": 2,
                                  "audioCodec": 0, "audioChannels": 0, "audioRate": 0,
                                  "frameDuration": ALPHA_FRAME_DURATION}
    del player, stream
    settle()


def test_get_video_info_file_without_video_gives_zeros():
    vell.set_manual_clock(True)
    stream = vell.FileStream(data("audio_only.webm"))
    player = VideoPlayer(stream)
    assert tick_until(lambda: player.state >= State.INITIAL_BUFFERING)
    assert track_info(player) == {"width": 0, "height": 0, "hasAlpha": 0, "videoCodec": 0,
                                  "audioCodec": 1, "audioChannels": 1, "audioRate": 44100,
                                  "frameDuration": 0}


def test_attributes_types_and_neutral_values_before_playback(stream, player):
    assert type(player.state) is int and player.state == State.PARSING_METADATA
    assert player.is_paused is False
    assert player.bgra_texture is None
    assert player.audio_sink is None
    for name in ("media_time", "duration", "downloaded_media_time"):
        assert type(getattr(player, name)) is int
    for name in ("on_state_change", "on_error", "on_create_textures"):
        assert getattr(player, name) is None


@pytest.mark.parametrize("name", ["state", "is_paused", "media_time", "duration", "downloaded_media_time",
                                  "audio_sink"])
def test_attributes_read_only_ones_refuse_writes(player, name):
    with pytest.raises((AttributeError, TypeError)):
        setattr(player, name, 1)


def test_bgra_texture_wrong_type_raises_argument_two_text_and_keeps_the_texture(stream, player):
    texture = quaxel.QuaTextureRes(96, 64)
    player.bgra_texture = texture
    for wrong in (5, "texture", stream):
        with pytest.raises(TypeError) as info:
            player.bgra_texture = wrong
        assert str(info.value) == "Could not match argument 2 to expected type: struct IQuaTextureRes."
        assert player.bgra_texture is texture
    player.bgra_texture = None
    assert player.bgra_texture is None


def test_callbacks_accept_callables_or_none_only(player):
    def callback(pl):
        pass
    player.on_error = callback
    assert player.on_error is callback
    with pytest.raises(TypeError):
        player.on_error = 5
    assert player.on_error is callback
    player.on_error = None
    assert player.on_error is None


def test_validate_without_errors_returns_none(player):
    assert player.validate() is None


def test_duration_known_once_the_headers_are_read():
    player, stream = play_until_playing(data("vp8_vorbis.webm"))
    assert player.duration == 2003000000
    assert 0 < player.downloaded_media_time <= player.duration


def test_init_refused_controller_raises_memory_error_and_leaves_neutral_answers(stream, player):
    vell.fail_allocations_with_tag("VideoPlayer.m_video")
    try:
        with pytest.raises(MemoryError):
            player.__init__(stream)
    finally:
        vell.clear_allocation_failures()
    assert (player.state, player.is_paused, player.media_time, player.duration,
            player.downloaded_media_time) == (State.UNINITIALIZED, False, 0, 0, 0)
    with pytest.raises(VideoPlayerError) as info:
        player.get_video_info()
    assert str(info.value) == "video not initialized"
    player.pause()
    player.seek(5)
    player.resume()
    player.clear_textures()
    assert player.validate() is None
    assert player.is_paused is False
    player.__init__(stream)
    assert player.state == State.PARSING_METADATA


HOSTILE = [None, 0, -1, 1, 3, 2**31, 2**32, -2**63 - 1, 2**64, 1.5, float("nan"), "", "x", b"", bytearray(8),
           object(), [], True, False]


def hostile_argument_lists(extra):
    values = HOSTILE + extra
    yield ()
    for n in (1, 2):
        yield from itertools.product(values, repeat=n)
    rng = random.Random(10)
    for n in range(3, 7):
        for _ in range(60):
            yield tuple(rng.choice(values) for _ in range(n))


def test_hostile_arguments_every_method_raises_with_a_text_or_works():
    vell.set_manual_clock(True)
    stream = vell.FileStream(data("vp8_vorbis.webm"))
    texture = quaxel.QuaTextureRes(96, 64)
    player = VideoPlayer(stream)
    player.bgra_texture = texture
    assert tick_until(lambda: player.state == State.PLAYING)
    calls = 0
    for name in ("pause", "resume", "seek", "get_video_info", "validate", "clear_textures", "__init__"):
        method = getattr(player, name)
        for arguments in hostile_argument_lists([texture, vell.MemoryStream(b"not a webm file")]):
            try:
                method(*arguments)
            except (TypeError, ValueError, OverflowError, VideoPlayerError) as error:
                assert str(error), f"{name}{arguments!r}: empty message"
            calls += 1
            if calls % 50 == 0:
                tick_frames(1, 40000000)
    for name in ("bgra_texture", "on_state_change", "on_error", "on_create_textures", "state", "media_time"):
        for value in HOSTILE + [texture, stream, len]:
            try:
                setattr(player, name, value)
            except (TypeError, AttributeError) as error:
                assert str(error)
            getattr(player, name)
            tick_frames(1, 40000000)
    assert calls > 1000

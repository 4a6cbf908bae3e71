"""A device that refuses to open or fails while playing: the player still
reaches DONE at the pace of the audio, the failure is logged, and nothing
is left behind."""

import gc
import time

import pytest

import ovra2
import vell
import waveout
import _videoplayer
from _videoplayer import State

from audio_support import Output, Player, data

pytestmark = pytest.mark.usefixtures("no_leaks")

LOG = {
    "ovra2": ("ovra2", "ovra2: "),
    "waveout": ("_videoplayer", "WaveOutAudioSink: the wave output device cannot be opened or has failed"),
}


@pytest.fixture(autouse=True)
def no_fault():
    vell.set_log_echo(False)
    yield
    ovra2.set_device_fault("none")
    vell.set_log_echo(True)


@pytest.mark.parametrize("kind", ["ovra2", "waveout"])
@pytest.mark.parametrize("fault, frames", [("refuse", 0), ("fail_after", 24000)])
def test_broken_device_player_reaches_done_at_audio_pace_and_logs(kind, fault, frames):
    vell.clear_log_lines()
    ovra2.set_device_fault(fault, frames)  # one switch for every device
    out = Output(kind, device="null")
    assert out.opened == (fault != "refuse")
    start = time.monotonic()
    p = Player("vp8_vorbis.webm", out.sink)
    p.play_to_end(seconds=30)
    assert time.monotonic() - start > 1.8, "the clock kept the audio's pace"
    assert p.player.media_time >= 2_000_000_000
    p.drop()
    out.close()
    module, text = LOG[kind]
    lines = [l for l in vell.log_lines() if l[0] == module and l[3].startswith(text)]
    assert len(lines) >= 1, vell.log_lines()
    if kind == "waveout":
        assert len(lines) == 1, "logged once"


ENTRY = (ovra2.GetDirectSoundPtr(), ovra2.GetStreamPositionPtr())


@pytest.mark.parametrize("args, text", [
    ((0, 0, 0), "must be the engine's entry points"),
    ((0, ENTRY[1], 0), "not 0"),
    ((ENTRY[0], 0, 0), "not 0"),
    ((ENTRY[0], ENTRY[1], ovra2.CHANNEL_COUNT), "channel %d is not a channel" % ovra2.CHANNEL_COUNT),
    ((ENTRY[0], ENTRY[1], 99), "channel 99 is not a channel of the engine audio module"),
    ((ENTRY[0], ENTRY[1], -1), "channel -1 is not a channel"),
])
def test_ovra2_sink_what_cannot_play_is_refused_at_construction(args, text):
    with pytest.raises(ValueError, match=text):
        _videoplayer.Ovra2Sink(*args)


def test_ovra2_sink_channel_held_by_a_live_sink_is_refused_until_it_goes():
    first = _videoplayer.Ovra2Sink(*ENTRY, 3)
    with pytest.raises(ValueError, match="channel 3 is already used by another Ovra2Sink"):
        _videoplayer.Ovra2Sink(*ENTRY, 3)
    other = _videoplayer.Ovra2Sink(*ENTRY, 4)
    first = None
    again = _videoplayer.Ovra2Sink(*ENTRY, 3)
    assert again is not None and other is not None and first is None


# A file whose parser fails before its first audio block: the engine sink's
# clock runs on from where the audio would have started, and the player ends,
# on the manual clock with the mixer on the null device.
@pytest.mark.parametrize("kind", ["ovra2", "waveout"])
def test_no_audio_ever_arrives_player_ends_with_the_real_sink(kind):
    out = Output(kind, device="null")
    vell.set_manual_clock(True)
    p = Player("trunc_before_clusters.webm", out.sink)
    run_until_done(p.player, 2000, 20_000_000)
    assert p.player.state == State.DONE
    p.drop()
    out.close()


def run_until_done(player, frames, step_ns):
    """Ticks the manual clock `step_ns` on at a time, at most `frames` times,
    until `player` is DONE."""
    for _ in range(frames):
        vell.tick()
        vell.advance_clock(step_ns)
        time.sleep(0.001)
        if player.state == State.DONE:
            break


def close_after_teardown(out):
    """Once the dropped players' teardowns are reaped, closes `out`."""
    gc.collect()
    for _ in range(3000):
        if not vell.memory().get("PlayerData", (0, 0, 0))[0]:
            break
        vell.tick()
        time.sleep(0.001)
    out.close()


def record_errors(player):
    """Has `player` tell its errors into the list returned: the text of each
    error validate() raises when the player reports one."""
    errors = []

    def on_error(pl):
        try:
            pl.validate()
        except _videoplayer.VideoPlayerError as error:
            errors.append(str(error))

    player.on_error = on_error
    return errors


def play_paused_and_sought(player, pause_at=900_000_000, seek_to=17_000_000_000, seconds=30):
    """Ticks the manual clock in 10 ms steps: pauses at `pause_at` ns of
    media, 200 ms later resumes and seeks to `seek_to`, then plays on.
    Returns the error texts told, once the player is DONE or the time is up."""
    errors = record_errors(player)
    paused_at = None
    for ms in range(0, seconds * 1000, 10):
        vell.tick()
        vell.advance_clock(10_000_000)
        time.sleep(0.001)
        if paused_at is None and player.state == State.PLAYING and player.media_time >= pause_at:
            player.pause()
            paused_at = ms
        if paused_at is not None and ms == paused_at + 200:
            player.resume()
            player.seek(seek_to)
        if player.state == State.DONE:
            break
    assert paused_at is not None, (player.state, errors)
    return errors


# surround51.webm with its TimecodeScale rewritten to 1 (every timestamp in
# nanoseconds instead of milliseconds): paused at 0.82 s, resumed and sought
# to 0.98 s, past every block. The engine sink's clock runs on from where no
# audio follows, and the player ends.
def test_pause_then_seek_past_the_last_block_engine_sink_player_ends():
    with open(data("surround51.webm"), "rb") as f:
        media = bytearray(f.read())
    at = media.find(bytes([0x2A, 0xD7, 0xB1]))
    assert media[at + 3:at + 7] == bytes([0x83, 0x0F, 0x42, 0x40])
    media[at + 4:at + 7] = bytes([0, 0, 1])
    out = Output("ovra2", device="null")
    vell.set_manual_clock(True)
    stream = vell.MemoryStream(bytes(media))
    player = _videoplayer.VideoPlayer(stream, out.sink, 0, False)
    play_paused_and_sought(player, pause_at=820_000_000, seek_to=980_000_000)
    assert player.state == State.DONE, (player.state, player.media_time)
    player = stream = None
    close_after_teardown(out)


# A refused allocation is memory, not damage in the file: with the engine
# sink on the manual clock, paused and sought, the player never reads it as
# "video stream is corrupt", and reaches the end of the file.
@pytest.mark.parametrize("nth", [200, 400, 800, 1200, 1600, 2400])
def test_refused_allocation_engine_sink_player_is_never_corrupt_and_ends(nth):
    out = Output("ovra2", device="null")
    vell.set_manual_clock(True)
    p = Player("sync_44k_mono.webm", out.sink)
    vell.fail_nth_allocation(nth)
    errors = play_paused_and_sought(p.player)
    vell.clear_allocation_failures()
    assert "video stream is corrupt" not in errors
    assert p.player.state == State.DONE, (p.player.state, p.player.media_time, errors)
    assert p.player.media_time >= 19_000_000_000, errors
    p.drop()
    out.close()


# Memory for the blocks that stays short from the first one on: told as
# "unexpected error", and the player still ends instead of waiting.
def test_memory_short_for_every_block_engine_sink_player_tells_it_and_ends():
    out = Output("ovra2", device="null")
    vell.set_manual_clock(True)
    vell.fail_allocations_with_tag("WebMDemux/frame data")
    p = Player("sync_44k_mono.webm", out.sink)
    errors = record_errors(p.player)
    run_until_done(p.player, 3000, 10_000_000)
    vell.clear_allocation_failures()
    assert errors == ["unexpected error"]
    assert p.player.state == State.DONE
    p.drop()
# No memory for the sink's playback thread when playback starts: the stream
# holds the player in INITIAL_BUFFERING until thread starts are refused, and
# lets it go on then. Once memory is back the sink's thread starts and the
# player plays to the end on the manual clock, not stuck at the start.
@pytest.mark.parametrize("kind", ["ovra2", "waveout"])
def test_sink_thread_refused_at_playback_start_player_still_ends(kind):
    out = Output(kind, device="null")
    vell.set_manual_clock(True)
    stream = vell.ThrottledStream(data("sample.webm"), 1)
    player = _videoplayer.VideoPlayer(stream, out.sink, 0, False)
    for _ in range(400):
        if player.state == State.INITIAL_BUFFERING:
            break
        stream.deliver(2000)
        vell.tick()
        time.sleep(0.002)
    assert player.state == State.INITIAL_BUFFERING
    vell.fail_allocations_with_tag("KivThread::params")
    try:
        stream.deliver(1 << 30)
        for _ in range(2000):
            vell.tick()
            time.sleep(0.001)
            if player.state == State.PLAYING:
                break
        assert player.state == State.PLAYING
        for _ in range(5):
            vell.tick()
            vell.advance_clock(20_000_000)
    finally:
        vell.clear_allocation_failures()
    run_until_done(player, 3000, 20_000_000)
    assert player.state == State.DONE, (player.state, player.media_time)
    player = stream = None
    close_after_teardown(out)

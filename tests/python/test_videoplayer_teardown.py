"""Dropping players: the teardown runs on a thread of its own, the stream and
sink are released on a later frame, reference cycles through callbacks are
collected, and interpreter exit with teardowns outstanding is clean."""

import gc
import os
import subprocess
import sys
import textwrap

import pytest

import vell
import quaxel
import waveout
import _videoplayer
from _videoplayer import VideoPlayer, State

from videoplayer_support import (players_leave_nothing, data, pending_teardowns, settle, tick_frames,
                                 tick_until)


def streams_alive(kind="FileStream"):
    return vell.instances().get(kind, 0)


def reach(player, state):
    if state == State.UNINITIALIZED:
        return
    assert tick_until(lambda: player.state == state, advance_ns=40000000 if state == State.DONE else 0)


@pytest.mark.parametrize("state", [State.PARSING_METADATA, State.INITIAL_BUFFERING, State.PLAYING, State.DONE],
                         ids=lambda s: s.name)
def test_drop_in_any_state_returns_and_the_stream_goes_on_a_later_frame(state):
    vell.set_manual_clock(True)
    if state == State.PARSING_METADATA:
        stream = vell.ThrottledStream(data("video_only.webm"), 1 << 30)
        stream.stall()
    else:
        stream = vell.FileStream(data("video_only.webm"))
    kind = type(stream).__name__
    player = VideoPlayer(stream)
    if state == State.INITIAL_BUFFERING:
        assert tick_until(lambda: player.state >= State.INITIAL_BUFFERING)
        if player.state != State.INITIAL_BUFFERING:
            pytest.skip("the queues filled within one frame")
    else:
        reach(player, state)
    assert player.state == state
    texture = quaxel.QuaTextureRes(64, 48)
    player.bgra_texture = texture
    player.on_error = lambda pl: None
    del stream
    del player
    # The script thread let go at once: the player is gone, its teardown
    # record holds the stream until a frame sees the teardown finished.
    assert vell.instances().get("VideoPlayer", 0) == 0
    assert streams_alive(kind) == 1
    assert pending_teardowns() == 1
    if state == State.PARSING_METADATA:
        # Its reader waits for bytes that never arrive, and the teardown
        # thread with it; the frames go on meanwhile. Only a failing stream
        # lets that reader go.
        tick_frames(20)
        assert streams_alive(kind) == 1 and pending_teardowns() == 1
        vell.set_stream_failure(True)
    assert tick_until(lambda: pending_teardowns() == 0)
    assert streams_alive(kind) == 0


def test_drop_two_in_one_frame_are_reaped_independently():
    vell.set_manual_clock(True)
    stalled = vell.ThrottledStream(data("vp8_vorbis.webm"), 1 << 30)
    stalled.stall()
    slow = VideoPlayer(stalled)
    fast = VideoPlayer(vell.FileStream(data("video_only.webm")))
    assert tick_until(lambda: fast.state == State.PLAYING)
    del slow, fast
    assert pending_teardowns() == 2
    assert tick_until(lambda: pending_teardowns() == 1)
    assert streams_alive("FileStream") == 0, "the finished one was reaped while the other still runs"
    assert streams_alive("ThrottledStream") == 1
    stalled.resume()
    del stalled
    assert tick_until(lambda: pending_teardowns() == 0, advance_ns=1000000)
    assert streams_alive("ThrottledStream") == 0


def test_drop_player_whose_init_failed_is_reaped_on_a_later_frame():
    with pytest.raises(ValueError):
        VideoPlayer(None)
    assert pending_teardowns() == 1, "even without a controller it goes through the deleter"
    assert tick_until(lambda: pending_teardowns() == 0)


def test_drop_destructor_time_grows_with_each_teardown():
    before = vell.statistics().get("VideoPlayer/destructorTime", 0)
    player = VideoPlayer(vell.FileStream(data("sample.webm")))
    assert tick_until(lambda: player.state == State.PLAYING)
    del player
    settle()
    assert vell.statistics()["VideoPlayer/destructorTime"] > before


@pytest.mark.parametrize("tag", ["PlayerData", "KivThread::params", "VideoPlayerDeleter::m_players"])
def test_drop_without_memory_for_the_handover_still_tears_down_and_leaves_nothing(tag):
    vell.set_manual_clock(True)
    player = VideoPlayer(vell.FileStream(data("video_only.webm")))
    assert tick_until(lambda: player.state == State.PLAYING)
    vell.fail_allocations_with_tag(tag)
    try:
        del player  # torn down on this thread when nothing can be handed over
    finally:
        vell.clear_allocation_failures()
    assert vell.instances().get("VideoPlayer", 0) == 0
    assert tick_until(lambda: pending_teardowns() == 0)
    assert streams_alive() == 0


def controllers_alive():
    return vell.memory().get("VideoPlayer.m_video", (0, 0, 0))[0]


# A player's teardown thread is started with the player and parked, so that
# the drop starts none: refusing thread starts at the drop shows which
# thread tears it down. Without a parked thread the drop starts its own, and
# with neither the handover waits for memory.
@pytest.mark.parametrize("refused_at_creation, refused_at_drop, handed_at_once", [
    (None, "KivThread::params", True),
    ("VideoPlayerDeleter::Spare", None, True),
    ("VideoPlayerDeleter::Spare", "KivThread::params", False),
], ids=["parked thread", "thread started at the drop", "no thread: waits"])
def test_drop_tears_down_on_the_thread_parked_for_it_or_one_of_its_own(refused_at_creation, refused_at_drop, handed_at_once):
    vell.set_manual_clock(True)
    if refused_at_creation:
        vell.fail_allocations_with_tag(refused_at_creation)
    player = VideoPlayer(vell.FileStream(data("video_only.webm")))
    vell.clear_allocation_failures()
    assert tick_until(lambda: player.state == State.PLAYING)
    if refused_at_drop:
        vell.fail_allocations_with_tag(refused_at_drop)
    del player
    assert pending_teardowns() == (1 if handed_at_once else 0)
    assert controllers_alive() == 1 or handed_at_once, "a waiting handover keeps its controller"
    vell.clear_allocation_failures()
    assert tick_until(lambda: pending_teardowns() == 0 and controllers_alive() == 0)
    assert streams_alive() == 0


def test_drop_many_at_once_each_on_the_thread_parked_for_it():
    # Re-initialising hands the old controller over too, on its player's
    # parked thread; the player gets a new one for its own drop.
    vell.set_manual_clock(True)
    players = [VideoPlayer(vell.FileStream(data("video_only.webm"))) for _ in range(3)]
    players[0].__init__(vell.FileStream(data("video_only.webm")))
    assert tick_until(lambda: all(p.state == State.PLAYING for p in players) and pending_teardowns() == 0)
    vell.fail_allocations_with_tag("KivThread::params")
    players.clear()
    assert pending_teardowns() == 3, "no drop needed a thread of its own"
    vell.clear_allocation_failures()
    assert tick_until(lambda: pending_teardowns() == 0 and controllers_alive() == 0)
    assert streams_alive() == 0


def play_with_self_referring_callbacks():
    # As script writes it: the callbacks name the player through the closure's
    # cell, which outlives this frame, so player -> callback -> cell -> player.
    p = VideoPlayer(vell.FileStream(data("video_only.webm")))
    p.on_error = lambda pl: print(p.state)
    p.on_state_change = lambda pl: p.validate()
    p.on_create_textures = lambda pl, w, h: setattr(p, "bgra_texture", None)
    assert tick_until(lambda: p.state == State.PLAYING)


def test_drop_player_kept_by_its_own_callbacks_is_collected():
    vell.set_manual_clock(True)
    gc.disable()
    try:
        play_with_self_referring_callbacks()
        tick_frames(3)
        assert vell.instances().get("VideoPlayer", 0) == 1, "the cycle holds it until the collector runs"
    finally:
        gc.enable()
    gc.collect()
    assert vell.instances().get("VideoPlayer", 0) == 0
    assert tick_until(lambda: pending_teardowns() == 0)
    assert streams_alive() == 0


def test_drop_inside_its_own_callback_finishes_the_frame():
    holder = {}

    def drop(pl):
        holder.clear()
    vell.set_manual_clock(True)
    holder["p"] = VideoPlayer(vell.FileStream(data("video_only.webm")))
    holder["p"].on_state_change = drop
    texture = quaxel.QuaTextureRes(64, 48)
    holder["p"].bgra_texture = texture
    assert tick_until(lambda: not holder)
    assert tick_until(lambda: pending_teardowns() == 0)
    assert vell.instances().get("VideoPlayer", 0) == 0


EXIT_SCRIPT = textwrap.dedent("""
    import atexit, gc, sys
    import vell

    # Registered first, so it runs after the module's own exit handler: by
    # then every dropped player's teardown is finished and reaped. The one
    # player still alive dies later, in the interpreter's own cleanup.
    def report():
        gc.collect()
        memory = vell.memory()
        print("LEFT", memory.get("PlayerData", (0,))[0], memory.get("VideoPlayerDeleter::m_players", (0,))[0],
              vell.instances().get("VideoPlayer"), vell.instances().get("FileStream"), flush=True)
    atexit.register(report)

    import _videoplayer
    players = []
    for i in range(6):
        p = _videoplayer.VideoPlayer(vell.FileStream(sys.argv[1]), None, 0, i % 2 == 0)
        players.append(p)
    for _ in range(200):
        vell.tick()
    # Dropped without a frame to reap them: their teardowns are outstanding
    # when the interpreter exits.
    del p
    players.clear()
    keep = _videoplayer.VideoPlayer(vell.FileStream(sys.argv[1]))
    keep.on_error = lambda pl: keep
    """)


def test_exit_with_teardowns_outstanding_is_clean_and_leaves_nothing():
    env = dict(os.environ)
    result = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, data("sample.webm")], env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "LEFT 0 0 1 1" in result.stdout, result.stdout + result.stderr
    assert "ERROR" not in result.stderr and "WARNING" not in result.stderr, result.stderr


SHUTDOWN_SCRIPT = textwrap.dedent("""
    import atexit, os, sys, time
    import vell
    import _videoplayer

    def threads():
        return len(os.listdir("/proc/self/task"))

    def settled(condition):
        end = time.monotonic() + 30
        while not condition() and time.monotonic() < end:
            vell.tick()
            time.sleep(0.001)
        return condition()

    # The manual clock holds the players at their first picture, with
    # every thread of theirs running.
    vell.set_manual_clock(True)
    # Counted once a player has come and gone: a sanitizer's runtime starts
    # a thread of its own with the first thread the process starts.
    first = _videoplayer.VideoPlayer(vell.FileStream(sys.argv[1]))
    del first
    assert settled(lambda: vell.memory().get("PlayerData", (0,))[0] == 0)
    before = threads()
    players = [_videoplayer.VideoPlayer(vell.FileStream(sys.argv[1])) for _ in range(2)]
    assert settled(lambda: all(p.state == _videoplayer.State.PLAYING for p in players))
    players.pop()
    assert settled(lambda: vell.memory().get("PlayerData", (0,))[0] == 0)
    spares = lambda: vell.memory().get("VideoPlayerDeleter::Spare", (0,))[0]
    parked = spares()
    # The module's exit handler, while one player lives: its parked
    # teardown thread is woken and joined before its storage goes.
    atexit._run_exitfuncs()
    print("SPARES", parked, spares(), flush=True)
    players.clear()  # torn down at once, on a thread of its own
    print("AFTER", vell.memory().get("PlayerData", (0,))[0], vell.instances().get("FileStream", 0), flush=True)
    # A thread's entry may outlive its join for a moment.
    settled(lambda: threads() <= before)
    print("THREADS", max(0, threads() - before), flush=True)
    """)


def test_exit_joins_the_parked_threads_and_later_drops_are_torn_down_at_once():
    result = subprocess.run([sys.executable, "-c", SHUTDOWN_SCRIPT, data("video_only.webm")], env=dict(os.environ),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "SPARES 1 0" in result.stdout, result.stdout + result.stderr
    assert "AFTER 0 0" in result.stdout, result.stdout + result.stderr
    assert "THREADS 0" in result.stdout, result.stdout + result.stderr


STALLED_EXIT_SCRIPT = textwrap.dedent("""
    import sys
    import time
    import vell
    import _videoplayer

    # Both streams stall before the headers have arrived, and nobody resumes
    # them: each reader is blocked in a read that never returns. A byte a
    # second, so that the headers have not arrived by the stall however late
    # a loaded machine runs it (the engine clock runs here).
    dropped_stream = vell.ThrottledStream(sys.argv[1], 1)
    dropped_stream.stall()
    dropped = _videoplayer.VideoPlayer(dropped_stream)
    kept_stream = vell.ThrottledStream(sys.argv[1], 1)
    kept_stream.stall()
    keep = _videoplayer.VideoPlayer(kept_stream)
    # Until both readers are in their read: a reader that has not got there
    # yet sees the queues closed and ends, and its teardown does not wait.
    for _ in range(100000):
        vell.tick()
        if dropped_stream.reader_waiting and kept_stream.reader_waiting:
            break
        time.sleep(0.0002)
    assert dropped_stream.reader_waiting and kept_stream.reader_waiting
    del dropped  # its teardown waits for the reader: outstanding at exit
    print("EXITING", flush=True)
    """)


# A stream that never answers again (a stalled download) must not hold the
# interpreter's exit for ever: the teardowns still waiting for it are left,
# with a log line, to the end of the process: the one dropped before the
# exit, and the other too when the interpreter's cleanup destroys it (which
# CPython does not promise for every object).
def test_exit_with_a_stream_that_never_answers_ends_within_the_bound():
    result = subprocess.run([sys.executable, "-c", STALLED_EXIT_SCRIPT, data("sample.webm")], env=dict(os.environ),
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "EXITING" in result.stdout
    output = result.stdout + result.stderr
    assert output.count("still being torn down at exit") in (1, 2), output


@pytest.mark.parametrize("sink_kind", [None, "waveout"])
def test_reinit_while_the_reader_waits_in_a_stalled_stream_returns_at_once(sink_kind):
    # The old controller goes to the deleter as a dropped player's does; only
    # its sink is stopped on the spot, so the new controller can use it.
    vell.set_manual_clock(True)
    sink = None
    if sink_kind:
        waveout.open_device("null")
        sink = _videoplayer.WaveOutAudioSink()
    stalled = vell.ThrottledStream(data("vp8_vorbis.webm"), 1 << 30)
    stalled.stall()
    player = VideoPlayer(stalled, sink)
    assert tick_until(lambda: stalled.reader_waiting)
    player.__init__(vell.FileStream(data("video_only.webm")), sink)  # hung here for ever before
    assert pending_teardowns() == 1
    assert tick_until(lambda: player.state == State.PLAYING, advance_ns=1000000)
    assert streams_alive("ThrottledStream") == 1, "held by the teardown that waits in it"
    stalled.resume()
    del stalled
    assert tick_until(lambda: pending_teardowns() == 0, advance_ns=1000000)
    assert streams_alive("ThrottledStream") == 0
    del player, sink
    settle()
    if sink_kind:
        waveout.close_device()


def test_init_stream_read_by_another_player_is_refused_with_a_text():
    stream = vell.FileStream(data("video_only.webm"))
    first = VideoPlayer(stream)
    with pytest.raises(ValueError) as info:
        VideoPlayer(stream)
    assert str(info.value) == "stream is already used by another player"
    second = VideoPlayer(vell.FileStream(data("video_only.webm")))
    with pytest.raises(ValueError):
        second.__init__(stream)
    assert tick_until(lambda: second.state == State.PLAYING), "the refused call changed nothing"
    del first
    gc.collect()
    third = VideoPlayer(stream)  # no other player reads it any more
    assert third.state == State.PARSING_METADATA


@pytest.mark.parametrize("tag", ["PlayerData", "KivThread::params", "VideoPlayerDeleter::m_players"])
def test_drop_when_memory_is_short_over_a_stalled_stream_still_returns_at_once(tag):
    # No record or no thread for the teardown: the handover waits for a frame
    # with memory instead of tearing down here, where the reader would hold
    # the script thread for ever.
    vell.set_manual_clock(True)
    stalled = vell.ThrottledStream(data("vp8_vorbis.webm"), 1 << 30)
    stalled.stall()
    player = VideoPlayer(stalled)
    assert tick_until(lambda: stalled.reader_waiting)
    vell.fail_allocations_with_tag(tag)
    del player  # hung here for ever before
    tick_frames(5)
    assert vell.memory().get("VideoPlayer.m_video", (0, 0, 0))[0] == 1, "still waiting for memory"
    vell.clear_allocation_failures()
    stalled.resume()
    del stalled
    assert tick_until(lambda: vell.memory().get("VideoPlayer.m_video", (0, 0, 0))[0] == 0, advance_ns=1000000)
    settle()
    assert streams_alive("ThrottledStream") == 0

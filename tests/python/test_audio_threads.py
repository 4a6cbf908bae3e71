"""Both sinks play at once while script pauses, resumes, seeks and drops the
players at random; under ThreadSanitizer this checks every hand-over
between the script thread, the sinks' threads and the devices' threads."""

import contextlib
import random

import pytest

from _videoplayer import State

from audio_support import Output, Player

pytestmark = pytest.mark.usefixtures("no_leaks")


@contextlib.contextmanager
def both_sinks_playing():
    """A short file on the engine sink and a looped one on the wave sink, on
    null devices; at the end every player left is dropped and both outputs
    are closed."""
    outputs = [Output("ovra2", device="null"), Output("waveout", device="null")]
    players = [Player("sync_48k.webm", outputs[0].sink), Player("vp9_vorbis.webm", outputs[1].sink, looped=True)]
    try:
        yield players
    finally:
        for p in players:
            if p.player is not None:
                p.drop()
        for out in outputs:
            out.close()


@pytest.mark.parametrize("seed", [1, 2])
def test_random_pause_resume_seek_destroy_while_both_sinks_play(seed):
    rng = random.Random(seed)
    with both_sinks_playing() as players:
        for _ in range(120):
            p = rng.choice(players)
            action = rng.random()
            if p.player is None:
                continue
            if action < 0.25:
                p.player.pause()
            elif action < 0.5:
                p.player.resume()
            elif action < 0.7 and p.player.state in (State.PLAYING, State.BUFFERING, State.FINISHING_BUFFERING):
                p.player.seek(rng.randrange(0, 2_000_000_000))
            elif action < 0.72:
                p.drop()
            for _ in range(rng.randrange(1, 6)):
                p.tick()


# A kept sink handed from player to player at every stage of playback: the
# old player dropped (torn down off the script thread) or re-initialised
# while its sink's thread plays, rebases or waits for the engine. Under
# ThreadSanitizer no access of the sink may race with its per-frame event,
# its Start for the next player, or its playback thread.
@pytest.mark.parametrize("kind", ["ovra2", "waveout"])
def test_drop_or_reinit_mid_hand_over_hundred_cycles_no_race(kind):
    rng = random.Random(7)
    out = Output(kind, device="null")
    p = Player("vp9_vorbis.webm", out.sink)
    for cycle in range(100):
        for _ in range(rng.randrange(0, 12)):
            p.tick()
        if cycle % 3 == 0 and p.player.state >= State.PLAYING:
            p.player.pause()
        if cycle % 4 == 1:
            p.player.__init__(p.stream, None, 0, False)  # lets go of the sink at once
            p.player.__init__(p.stream, out.sink, 0, False)
        else:
            p.player = None  # dropped: the old playback goes to the deleter
            p = Player("vp9_vorbis.webm" if cycle % 2 else "sync_48k.webm", out.sink)
    assert p.run_until(lambda: p.player.state == State.PLAYING, 30), p.player.state
    assert p.run_until(lambda: p.player.media_time > 100_000_000, 30), "the last player's clock stands still"
    p.drop()
    out.close()


# The speed changed from script while the sinks' threads stretch the sound,
# with seeks (a new base for the stretch) and pauses between; both players
# still end or play on, and nothing is left behind.
@pytest.mark.parametrize("seed", [1, 2])
def test_random_rate_changes_while_both_sinks_stretch(seed):
    rng = random.Random(seed)
    with both_sinks_playing() as players:
        for _ in range(120):
            p = rng.choice(players)
            action = rng.random()
            if action < 0.5:
                p.player.rate = rng.choice([0.25, 0.5, 1.0, 1.5, 2.0, 4.0])
            elif action < 0.6:
                p.player.pause()
            elif action < 0.7:
                p.player.resume()
            elif action < 0.8 and p.player.state in (State.PLAYING, State.BUFFERING, State.FINISHING_BUFFERING):
                p.player.seek(rng.randrange(0, 2_000_000_000))
            for _ in range(rng.randrange(1, 6)):
                p.tick()
        for p in players:
            assert p.player.media_time >= 0

"""Both sinks play at once while script pauses, resumes, seeks and drops the
players at random; under ThreadSanitizer this checks every hand-over
between the script thread, the sinks' threads and the devices' threads."""

import random

import pytest

from _videoplayer import State

from audio_support import Output, Player

pytestmark = pytest.mark.usefixtures("no_leaks")


@pytest.mark.parametrize("seed", [1, 2])
def test_RandomPauseResumeSeekDestroy_WhileBothSinksPlay(seed):
    rng = random.Random(seed)
    outputs = [Output("ovra2", device="null"), Output("waveout", device="null")]
    players = [Player("sync_48k.webm", outputs[0].sink), Player("vp9_vorbis.webm", outputs[1].sink, looped=True)]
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
    for p in players:
        if p.player is not None:
            p.drop()
    for out in outputs:
        out.close()


# The speed changed from script while the sinks' threads stretch the sound,
# with seeks (a new base for the stretch) and pauses between; both players
# still end or play on, and nothing is left behind.
@pytest.mark.parametrize("seed", [1, 2])
def test_RandomRateChanges_WhileBothSinksStretch(seed):
    rng = random.Random(seed)
    outputs = [Output("ovra2", device="null"), Output("waveout", device="null")]
    players = [Player("sync_48k.webm", outputs[0].sink), Player("vp9_vorbis.webm", outputs[1].sink, looped=True)]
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
        p.drop()
    for out in outputs:
        out.close()

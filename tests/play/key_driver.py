"""Runs the player in its window and presses its keys as a user would,
each once the effect of the one before is visible, then prints what it saw
as one JSON object. Usage: key_driver.py FILE.webm"""
import json
import sys

from videoplayer import play  # on PYTHONPATH: the built modules or the scripted ones

SECOND = 1.0
MAX_FRAMES = 3600  # 60 s: a bound for a stuck run, not a timing check
seen = {}


def steps(pygame):
    """A generator run once per frame; yields the key to press, or None."""
    pb = yield None
    while not (pb.player.state == 3 and pb.player.time > SECOND / 4):
        pb = yield None
    pb = yield pygame.K_SPACE
    while not pb.player.paused:
        pb = yield None
    paused_at = pb.player.time
    for _ in range(10):
        pb = yield None
    seen["clock_stands_while_paused"] = pb.player.time == paused_at
    pb = yield pygame.K_SPACE
    while pb.player.paused:
        pb = yield None
    before = pb.player.time
    pb = yield pygame.K_RIGHT
    while pb.player.time < before + 2 * SECOND and pb.player.state != 6:
        pb = yield None
    seen["right_moved_on"] = True
    pb = yield pygame.K_HOME
    while not (pb.player.state == 3 and pb.player.time < SECOND):
        pb = yield None
    seen["home_restarted"] = True
    first = pb.player
    pb = yield pygame.K_l
    seen["l_new_player"] = pb.player is not first
    seen["l_looped"] = pb.looped
    while pb.player.state != 3:
        pb = yield None
    pb = yield pygame.K_q


def main():
    pygame = play.import_pygame()
    script = steps(pygame)
    next(script)
    frames = [0]
    original = play.handle_events

    def handle_events(pg, window, playbacks):
        frames[0] += 1
        if frames[0] > MAX_FRAMES:
            seen["stuck"] = True
            return False
        key = script.send(playbacks[0])
        if key is not None:
            pg.event.post(pg.event.Event(pg.KEYDOWN, key=key, mod=0, unicode="", scancode=0))
        return original(pg, window, playbacks)

    play.handle_events = handle_events
    code = play.main(["--sink", "none"] + sys.argv[1:])
    seen["exit"] = code
    print(json.dumps(seen))


if __name__ == "__main__":
    main()

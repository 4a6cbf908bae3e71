"""A scripted stand-in for the engine module vell, for the player's own tests:
a stream that is a file, one engine frame per tick(), statistics and log lines
as dicts and lists. Only what the player and the videoplayer package use."""
import os

_listeners = []
_log = []
_stats = {}
_instances = {}


class FileStream:
    def __init__(self, path, /):
        if not os.path.isfile(path):
            raise FileNotFoundError(2, "No such file or directory", path)
        with open(path, "rb") as f:
            self.data = f.read()
        self.path = path


def tick():
    for listener in list(_listeners):
        listener()


def log_lines():
    return list(_log)


def clear_log_lines():
    del _log[:]


def statistics():
    return dict(_stats)


def instances():
    return dict(_instances)


def set_log_echo(echo, /):
    pass


def start_trace(path, /):
    pass


def stop_trace():
    pass

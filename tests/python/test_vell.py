"""The host module vell: engine streams and the engine controls."""
import json
import os
import threading
import time

import pytest

import quaxel
import vell

pytestmark = pytest.mark.usefixtures("no_leaks")


@pytest.fixture
def sample(data_file):
    path = data_file("sample.webm")
    with open(path, "rb") as f:
        return path, f.read()


def wait_for(predicate, what):
    """Waits (bounded) for another thread to reach a state; a hand-shake, not a timing."""
    deadline = time.monotonic() + 10
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.001)


@pytest.mark.parametrize("path, error", [
    ("/nonexistent/file.webm", FileNotFoundError),
    ("/", IsADirectoryError),
])
def test_file_stream_unopenable_path_raises_os_error_naming_it(path, error):
    with pytest.raises(error) as info:
        vell.FileStream(path)
    assert info.value.filename == path
    with pytest.raises(error):
        vell.ThrottledStream(path, 1000)


@pytest.mark.parametrize("make", [
    lambda: vell.FileStream(5),
    lambda: vell.MemoryStream("text"),
    lambda: vell.ThrottledStream("x", "fast"),
])
def test_streams_wrong_argument_types_raise_type_error(make):
    with pytest.raises(TypeError):
        make()


@pytest.mark.parametrize("kind", ["file", "memory", "throttled"])
def test_streams_read_seek_tell_follow_the_engine_stream(sample, kind):
    path, content = sample
    stream = {"file": lambda: vell.FileStream(path),
              "memory": lambda: vell.MemoryStream(content),
              "throttled": lambda: vell.ThrottledStream(path, 10**12)}[kind]()
    assert stream.size == len(content)
    assert stream.read(4) == content[:4] and stream.tell() == 4
    assert stream.seek(10, 1) == 14 and stream.read(3) == content[14:17]
    assert stream.seek(5, 2) == len(content) - 5  # counted back from the end
    assert stream.read() == content[-5:] and stream.read(10) == b""
    assert stream.seek(0) == 0 and stream.read() == content
    assert stream.bytes_delivered == 4 + 3 + 5 + len(content)
    for offset, whence in [(-1, 0), (len(content) + 1, 0), (-1, 2)]:
        with pytest.raises(OSError):
            stream.seek(offset, whence)
    with pytest.raises(ValueError):
        stream.seek(0, 3)
    assert stream.tell() == len(content)  # failed seeks move nothing
    assert repr(stream).startswith("<vell.")


def test_streams_failure_switches_make_reads_and_seeks_fail(sample):
    path, content = sample
    streams = [vell.FileStream(path), vell.MemoryStream(content)]
    vell.set_stream_failure(True)
    for stream in streams:
        assert stream.failing
        with pytest.raises(OSError):
            stream.read(1)
        with pytest.raises(OSError):
            stream.seek(0)
    vell.set_stream_failure(False)
    streams[0].failing = True
    with pytest.raises(OSError):
        streams[0].read(1)
    assert streams[1].read(2) == content[:2]
    with pytest.raises(TypeError):
        streams[0].failing = 1
    streams[0].failing = False
    assert streams[0].read(2) == content[:2]


@pytest.fixture
def manual_clock():
    vell.set_manual_clock()
    yield


def test_throttled_stream_bytes_arrive_with_the_engine_clock(sample, manual_clock):
    path, _ = sample
    stream = vell.ThrottledStream(path, 1000)
    assert stream.arrived == 0
    vell.advance_clock(500_000_000)
    assert stream.arrived == 500
    stream.stall()
    vell.advance_clock(10**9)
    assert stream.arrived == 500 and stream.stalled
    stream.resume()
    vell.advance_clock(1_000_000)
    assert stream.arrived == 501 and not stream.stalled
    stream.deliver(99)
    assert stream.arrived == 600
    vell.advance_clock(10**12)
    assert stream.arrived == stream.size


def read_in_thread(stream, count):
    result = {}

    def run():
        try:
            result["data"] = stream.read(count)
        except OSError as error:
            result["error"] = error
    thread = threading.Thread(target=run)
    thread.start()
    return thread, result


def test_throttled_stream_stalled_reader_waits_until_script_resumes(sample, manual_clock):
    path, content = sample
    stream = vell.ThrottledStream(path, 1000)
    stream.stall()
    thread, result = read_in_thread(stream, 700)
    wait_for(lambda: stream.reader_waiting, "the reader to wait")
    vell.advance_clock(10**9)  # stalled: nothing arrives
    assert stream.reader_waiting and not result
    stream.resume()
    vell.advance_clock(699_000_000)
    assert stream.reader_waiting  # one byte short: a read is whole or waits
    vell.advance_clock(1_000_000)
    thread.join(10)
    assert result["data"] == content[:700]
    assert not stream.reader_waiting


def test_throttled_stream_failure_releases_a_waiting_reader_with_an_error(sample, manual_clock):
    path, _ = sample
    stream = vell.ThrottledStream(path, 1)
    thread, result = read_in_thread(stream, 100)
    wait_for(lambda: stream.reader_waiting, "the reader to wait")
    stream.failing = True
    thread.join(10)
    assert isinstance(result.get("error"), OSError)


def test_manual_clock_moves_only_when_advanced(manual_clock):
    start = vell.clock_ns()
    assert vell.clock_ns() == start
    vell.advance_clock(1500)
    assert vell.clock_ns() == start + 1500
    for value, error in [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError)]:
        with pytest.raises(error):
            vell.advance_clock(value)
    assert vell.clock_ns() == start + 1500
    vell.set_manual_clock(False)
    with pytest.raises(RuntimeError):
        vell.advance_clock(1)


def test_memory_and_instances_follow_the_objects():
    before = vell.instances().get("QuaTextureRes", 0)
    texture = quaxel.QuaTextureRes(8, 4)
    blocks, live, peak = vell.memory()["QuaTextureRes::m_pixels"]
    assert blocks >= 1 and live >= 8 * 4 * 4 and peak >= live
    assert vell.instances()["QuaTextureRes"] == before + 1
    del texture
    assert vell.instances()["QuaTextureRes"] == before
    assert vell.memory()["QuaTextureRes::m_pixels"][0] == blocks - 1


def test_allocation_switches_refuse_tracked_allocations():
    vell.fail_nth_allocation(1)
    with pytest.raises(MemoryError):
        quaxel.QuaTextureRes(2, 2)  # its storage is the next allocation
    quaxel.QuaTextureRes(2, 2)  # once only
    vell.fail_allocations_with_tag("QuaTextureRes::m_pixels")
    for _ in range(2):
        with pytest.raises(MemoryError, match="2x2"):
            quaxel.QuaTextureRes(2, 2)
    vell.clear_allocation_failures()
    quaxel.QuaTextureRes(2, 2)
    with pytest.raises(ValueError):
        vell.fail_nth_allocation(0)
    with pytest.raises(OverflowError):
        vell.fail_nth_allocation(-1)
    quaxel.QuaTextureRes(2, 2)  # the refused switches changed nothing


def test_log_lines_collects_until_cleared():
    vell.clear_log_lines()
    vell.set_log_echo(False)
    try:
        vell.log("_test", "Main", "first line")
        vell.log("_test", "Main", "second line")
    finally:
        vell.set_log_echo(True)
    assert vell.log_lines() == [("_test", "Main", 0, "first line"), ("_test", "Main", 0, "second line")]
    assert len(vell.log_lines()) == 2  # reading keeps them
    vell.clear_log_lines()
    assert vell.log_lines() == []


def test_statistics_are_named_totals():
    statistics = vell.statistics()
    assert isinstance(statistics, dict)
    assert all(isinstance(k, str) and isinstance(v, int) for k, v in statistics.items())


def test_trace_writes_a_chrome_trace_file(tmp_path):
    path = str(tmp_path / "trace.json")
    vell.start_trace(path)
    with pytest.raises(RuntimeError):
        vell.start_trace(path)
    assert vell.stop_trace() == path
    with open(path) as f:
        json.load(f)
    with pytest.raises(RuntimeError):
        vell.stop_trace()
    vell.start_trace(str(tmp_path / "missing" / "trace.json"))
    with pytest.raises(OSError):
        vell.stop_trace()


def test_tick_without_listeners_does_nothing():
    count = vell.listener_count()
    vell.tick()
    assert vell.listener_count() == count


def test_help_documents_the_module():
    import pydoc
    text = pydoc.render_doc(vell)
    assert "ThrottledStream(path, bytes_per_second)" in text
    assert "set_stream_failure" in text

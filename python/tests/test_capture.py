"""kolm.capture, kolm.open_capture and kolm.stream against kolmsim: the samples compared with the
emulator's formula, the description's checks, bad arguments, Ctrl+C."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import textwrap
import time

import numpy
import pytest

import kolm


def kolmsim_samples(first, count, channels):
    """Sample k of channel c as kolmsim makes it: round(30000 sin(2 pi p / 4096)) with
    p = (k (c + 1) + 256 c) mod 4096."""
    k = numpy.arange(first, first + count)[:, None]
    c = numpy.arange(channels)[None, :]
    p = (k * (c + 1) + 256 * c) % 4096
    return numpy.round(30000 * numpy.sin(2 * numpy.pi * p / 4096)).astype(numpy.int16)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture(scope="module")
def made():
    """One capture of kolmsim, 0.5 s of 16 channels at 10 kHz, shared by the reading tests."""
    import conftest
    import tempfile
    sim = conftest.Kolmsim()
    folder = tempfile.mkdtemp()
    try:
        result = kolm.capture("127.0.0.1", rate=10000, scan=True, range="+-10V", seconds=0.5,
                              out=folder, port=sim.port)
    finally:
        sim.stop()
    yield result
    shutil.rmtree(folder)


def test_a_capture_holds_kolmsim_s_samples(made):
    assert made.complete and made.scans > 0 and os.path.isfile(made.path)
    assert made.description_path == made.path[:-4] + ".json"
    c = kolm.open_capture(made.path, verify=True)
    assert isinstance(c.samples, numpy.memmap) and c.samples.dtype == numpy.dtype("<i2")
    assert c.samples.shape == (made.scans, 16) and len(c) == made.scans
    assert c.rate == 10000 and c.channels == list(range(16))
    assert numpy.array_equal(c.samples, kolmsim_samples(0, made.scans, 16))
    assert c.description["bytes"] == made.bytes and c.description["complete"] is True


def test_volts_and_times_follow_the_description(made):
    c = kolm.open_capture(made.path)
    volts = c.volts(10, 20)
    assert volts.shape == (10, 16) and volts.dtype == numpy.float64
    assert numpy.array_equal(volts, c.samples[10:20] * (10 / 32768))
    assert c.volts().shape == c.samples.shape
    assert numpy.allclose(c.times(0, 3), [0, 1e-4, 2e-4])
    assert c.volts(5, 5).shape == (0, 16)


@pytest.mark.parametrize("first,last", [(-1, 10), (10, 5), (0, 10**9)])
def test_scans_outside_the_capture_are_refused(made, first, last):
    c = kolm.open_capture(made.path)
    with pytest.raises(ValueError, match="not within the capture's"):
        c.volts(first, last)
    with pytest.raises(ValueError, match="not within the capture's"):
        c.times(first, last)


def copy_of(made, folder):
    bin_path = os.path.join(folder, "c.bin")
    shutil.copy(made.path, bin_path)
    shutil.copy(made.description_path, os.path.join(folder, "c.json"))
    return bin_path


def edit_description(path, **changes):
    json_path = path[:-4] + ".json"
    with open(json_path) as f:
        d = json.load(f)
    d.update(changes)
    with open(json_path, "w") as f:
        json.dump(d, f)


LIES = [
    ("a description with more bytes",
     lambda p, m: edit_description(p, bytes=m.bytes + 32, scans=m.scans + 1),
     ValueError, "has .* bytes, its description says"),
    ("a file cut short",
     lambda p, m: os.truncate(p, m.bytes - 32),
     ValueError, "has .* bytes, its description says"),
    ("half a scan more",
     lambda p, m: open(p, "ab").write(b"\0" * 16),
     ValueError, "has .* bytes, its description says"),
    ("a description that is not one",
     lambda p, m: open(p[:-4] + ".json", "w").write("{"),
     ValueError, "description"),
    ("no description",
     lambda p, m: os.remove(p[:-4] + ".json"),
     OSError, "Cannot read the description"),
]


@pytest.mark.parametrize("what,lie,error,text", LIES, ids=[l[0] for l in LIES])
def test_a_lying_capture_is_refused(made, tmp_path, what, lie, error, text):
    path = copy_of(made, str(tmp_path))
    lie(path, made)
    with pytest.raises(error, match=text):
        kolm.open_capture(path)


def test_a_changed_sample_fails_only_the_verification(made, tmp_path):
    path = copy_of(made, str(tmp_path))
    with open(path, "r+b") as f:
        f.seek(100)
        f.write(b"\x12")
    assert kolm.open_capture(path).scans == made.scans
    with pytest.raises(ValueError, match="SHA-256 is"):
        kolm.open_capture(path, verify=True)


@pytest.mark.parametrize("path,error,text", [
    ("no such file.bin", OSError, "No such file"),
    (".", ValueError, "is not a regular file"),
])
def test_paths_that_are_no_capture(path, error, text):
    with pytest.raises(error, match=text):
        kolm.open_capture(path)


# The last two are a capture's only: a stream may run until it is closed, and writes no file.
BAD_CAPTURES = [
    ({"rate": 0}, ValueError, "rate must be 1 to 200000, not 0"),
    ({"rate": 200001}, ValueError, "rate must be 1 to 200000, not 200001"),
    ({"rate": 100.5}, TypeError, "rate must be an int"),
    ({"range": "+-3V"}, ValueError, "Unknown range '\\+-3V': one of \\+-10V, "),
    ({"seconds": 0}, ValueError, "time must be a number of seconds above 0"),
    ({"timeout": -1}, ValueError, "timeout must be"),
    ({"port": 0}, ValueError, "port must be 1 to 65535"),
    ({"seconds": float("inf")}, ValueError, "time must be"),
    ({"out": "/no/such/folder"}, ValueError, "The folder /no/such/folder does not exist"),
]


@pytest.mark.parametrize("kwargs,error,text", BAD_CAPTURES)
def test_bad_capture_arguments_reach_no_device(scripted, tmp_path, kwargs, error, text):
    device = scripted()
    args = {"port": device.port, "out": str(tmp_path), "seconds": 0.2, **kwargs}
    with pytest.raises(error, match=text):
        kolm.capture("127.0.0.1", **args)
    if kwargs in [c[0] for c in BAD_CAPTURES[:-2]]:
        with pytest.raises(error, match=text):
            next(kolm.stream("127.0.0.1", **{k: v for k, v in args.items() if k != "out"}))
    time.sleep(0.05)
    assert device.connections == [] and os.listdir(tmp_path) == []


def test_no_device_is_a_connection_error(tmp_path):
    port = free_port()
    with pytest.raises(ConnectionError, match=f"No connection to 127.0.0.1:{port}"):
        kolm.capture("127.0.0.1", port=port, seconds=0.2, out=str(tmp_path))
    with pytest.raises(ConnectionError, match=f"No connection to 127.0.0.1:{port}"):
        next(kolm.stream("127.0.0.1", port=port, seconds=0.2))


def test_a_stream_hands_over_kolmsim_s_samples_as_they_come(kolmsim):
    sim = kolmsim()
    blocks = list(kolm.stream("127.0.0.1", rate=10000, scan=True, seconds=0.4, port=sim.port))
    assert len(blocks) > 1
    assert all(b.dtype == numpy.dtype("<i2") and b.shape[1] == 16 for b in blocks)
    samples = numpy.concatenate(blocks)
    assert numpy.array_equal(samples, kolmsim_samples(0, len(samples), 16))
    one = next(kolm.stream("127.0.0.1", rate=1000, scan=False, seconds=1, port=sim.port))
    assert one.shape[1] == 1 and numpy.array_equal(one, kolmsim_samples(0, len(one), 1))


def test_a_stream_that_stops_coming_is_a_timeout(kolmsim):
    sim = kolmsim()
    stream = kolm.stream("127.0.0.1", rate=10000, seconds=5, port=sim.port, timeout=0.3)
    next(stream)
    sim.process.send_signal(signal.SIGSTOP)
    try:
        started = time.monotonic()
        with pytest.raises(TimeoutError, match="No sample block within 0.3 s"):
            for _ in stream:
                pass
        assert time.monotonic() - started < 3
    finally:
        sim.process.send_signal(signal.SIGCONT)


def test_ctrl_c_stops_a_capture_and_its_description_says_so(kolmsim, tmp_path):
    sim = kolmsim()
    script = textwrap.dedent(f"""
        import kolm
        try:
            kolm.capture("127.0.0.1", port={sim.port}, seconds=60, out={str(tmp_path)!r})
        except KeyboardInterrupt:
            print("interrupted", flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True,
                             env=os.environ)
    # Stopped once samples are in the file: a run stopped before its first block leaves no files.
    deadline = time.monotonic() + 10
    while not any(n.endswith(".bin") and os.path.getsize(os.path.join(tmp_path, n)) > 0
                  for n in os.listdir(tmp_path)):
        assert time.monotonic() < deadline and child.poll() is None
        time.sleep(0.02)
    child.send_signal(signal.SIGINT)
    out, _ = child.communicate(timeout=10)
    assert child.returncode == 0 and out == "interrupted\n"
    (bin_name,) = [n for n in os.listdir(tmp_path) if n.endswith(".bin")]
    c = kolm.open_capture(os.path.join(tmp_path, bin_name), verify=True)
    assert c.description["complete"] is False
    assert c.description["errors"] == ["Stopped before the requested time."]

#!/usr/bin/env python3
"""The Python package's figures as compared pairs (bench/README.md): --pairs lists them,
--side=NAME runs one side and prints its values; without arguments every side runs once.

  read-python   dev.read of all 74 registers in one message, repeated, against kolmsim
  read-kolmctl  the same reads through kolmctl's C++ path (python_kolmctl_reads), same emulator
  volts         Capture.volts() of a whole 1 GiB capture
  astype        numpy's own samples.astype(float64) of the same memmap
  open          open_capture of the 1 GiB capture: time, and resident memory it adds (RESULT lines)

The 1 GiB capture (16 channels of kolmsim's samples, its description taken from a real short
capture and given the big file's size and SHA-256) is made once in KOLM_BENCH_DATA.
"""

import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import time

import numpy

import kolm

READS = 4000
GIB = 1 << 30
PAIRS = [
    ("dev.read of 74 registers, Python vs kolmctl's C++ path", "read-python", "read-kolmctl",
     "registers/s", ">= 0.8"),
    ("volts() of 1 GiB vs numpy astype(float64) of the memmap", "volts", "astype", "GB/s",
     ">= 0.5"),
]


class Kolmsim:
    def __init__(self):
        self.process = subprocess.Popen([os.environ["KOLMSIM"], "--port", "0"],
                                         stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        self.port = int(re.search(r":(\d+)", line).group(1))

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.process.terminate()
        self.process.wait()


def read_python():
    with Kolmsim() as sim, kolm.Device("127.0.0.1", port=sim.port) as dev:
        offsets = list(range(0x18)) + list(range(0x18, 0xE0, 4))
        assert len(offsets) == 74
        for _ in range(100):
            dev.read(offsets)
        started = time.perf_counter()
        for _ in range(READS):
            dev.read(offsets)
        return {"registers/s": READS * 74 / (time.perf_counter() - started)}


def read_kolmctl():
    with Kolmsim() as sim:
        out = subprocess.run([os.environ["KOLM_KOLMCTL_READS"], str(sim.port), str(READS)],
                             check=True, capture_output=True, text=True).stdout
        return {"registers/s": float(out.split()[1])}


def big_capture():
    """The 1 GiB capture, made when it is not there yet."""
    folder = os.environ.get("KOLM_BENCH_DATA") or tempfile.gettempdir()
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "python-1gib.bin")
    if os.path.exists(path) and os.path.exists(path[:-4] + ".json"):
        return path
    with Kolmsim() as sim:
        small = kolm.capture("127.0.0.1", port=sim.port, rate=10000, seconds=0.2, out=folder)
    sample = kolm.open_capture(small.path).samples
    block = numpy.ascontiguousarray(numpy.resize(sample, ((1 << 20) // 32, 16)))
    raw = block.tobytes()
    sha = hashlib.sha256()
    with open(path + ".part", "wb") as f:
        written = 0
        while written < GIB:
            piece = raw[:GIB - written]
            f.write(piece)
            sha.update(piece)
            written += len(piece)
    with open(small.description_path) as f:
        description = json.load(f)
    description.update(data_file=os.path.basename(path), bytes=GIB, scans=GIB // 32,
                       sha256=sha.hexdigest())
    with open(path[:-4] + ".json", "w") as f:
        json.dump(description, f)
    os.rename(path + ".part", path)
    os.remove(small.path)
    os.remove(small.description_path)
    return path


def best_rate(work, rounds=3):
    best = None
    for _ in range(rounds):
        started = time.perf_counter()
        result = work()
        seconds = time.perf_counter() - started
        del result
        best = seconds if best is None else min(best, seconds)
    return GIB / best / 1e9


def volts():
    c = kolm.open_capture(big_capture())
    c.samples.sum(dtype=numpy.int64)  # the pages in memory for both sides alike
    return {"GB/s": best_rate(lambda: c.volts())}


def astype():
    c = kolm.open_capture(big_capture())
    c.samples.sum(dtype=numpy.int64)
    return {"GB/s": best_rate(lambda: c.samples.astype(numpy.float64))}


def resident_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def open_side():
    path = big_capture()
    kolm.open_capture(path)  # the interpreter's own first-use costs out of the way
    before = resident_bytes()
    best = None
    kept = []
    for _ in range(5):
        started = time.perf_counter()
        kept.append(kolm.open_capture(path))
        seconds = time.perf_counter() - started
        best = seconds if best is None else min(best, seconds)
    added = (resident_bytes() - before) / len(kept)
    print(f"RESULT|python_bench|open_capture of 1 GiB|{best * 1000:.2f} ms|-|-|< 50 ms")
    print(f"RESULT|python_bench|resident memory open_capture adds|{added / 2**20:.2f} MiB|-|-"
          "|< 20 MiB")
    return {"ms": best * 1000, "added MiB": added / 2**20}


SIDES = {"read-python": read_python, "read-kolmctl": read_kolmctl, "volts": volts,
         "astype": astype, "open": open_side}


def main(args):
    if args == ["--pairs"]:
        for pair in PAIRS:
            print("PAIR|" + "|".join(pair))
        return 0
    if len(args) == 1 and args[0].startswith("--side="):
        name = args[0][len("--side="):]
        if name not in SIDES:
            print(f"no side {name} in this benchmark", file=sys.stderr)
            return 2
        for key, value in SIDES[name]().items():
            print(f"VALUE|{name}|{key}|{value:.6g}", flush=True)
        return 0
    if args:
        print(f"usage: {sys.argv[0]} [--pairs | --side=<side>]", file=sys.stderr)
        return 2
    runs = {}
    for name, side in SIDES.items():
        runs[name] = side()
        for key, value in runs[name].items():
            print(f"VALUE|{name}|{key}|{value:.6g}", flush=True)
    print("\nOne round (scripts/bench runs several, interleaved):")
    for figure, a, b, value, target in PAIRS:
        ratio = runs[a][value] / runs[b][value]
        print(f"  {figure:48} {value} {runs[a][value]:.4g} / {runs[b][value]:.4g} = {ratio:.3f} "
              f"(target {target})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

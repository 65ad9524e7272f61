"""The Python binding's throughput beside the C++ end-to-end figure, at
640 x 480, in alternating rounds so that all see the same machine load.

Per round:
  cpp          bench/segmenter's BM_EndToEnd/0: Velmora over the library's
               bundle fed pooled BGRA buffers from C++, 2 frames in flight
  stream-bgra  seg.stream over C-contiguous BGRA arrays (shared, no copy)
  stream-bgr   seg.stream over BGR arrays (one conversion per frame)
  segment-bgr  seg.segment, one frame at a time (1 frame in flight)
Figures: frames per second, the ratio of each to the round's C++ figure,
and the CPU time per frame of the thread that feeds the pipeline (the C++
benchmark's main thread; the calling Python thread: checks, conversion,
submission, the mask's copy into NumPy and the iterator). Waiting takes no
CPU, so what the Python thread spends beyond the C++ feeder is the
binding's own cost per frame.

Run (after building):
  PYTHONPATH=build/python /usr/bin/python3 bench/python/bench_binding.py
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

import cv2
import numpy as np

import velmora

ROOT = pathlib.Path(__file__).resolve().parents[2]
# Frames per iteration of BM_EndToEnd (bench/segmenter/pipeline_bench.cc).
CPP_FRAMES_PER_ITERATION = 64


def disc_frame(width, height):
    frame = np.empty((height, width, 3), np.uint8)
    frame[:] = (200, 80, 40)
    cv2.circle(frame, (width // 2, height // 2), min(width, height) // 4,
               (150, 172, 224), -1)
    return frame


def cpp_figures(build, seconds):
    """fps of BM_EndToEnd/0 and its feeding thread's CPU microseconds per
    frame (the benchmark's CPU time is its main thread's)."""
    out = subprocess.run(
        [str(build / "bench" / "segmenter" / "segmenter_pipeline_bench"),
         "--benchmark_filter=BM_EndToEnd/0/",
         "--benchmark_min_time=%g" % seconds, "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    figures = json.loads(out)["benchmarks"][0]
    assert figures["time_unit"] == "ms"
    return figures["fps"], figures["cpu_time"] * 1e3 / CPP_FRAMES_PER_ITERATION


def measure(run, frames):
    wall0, cpu0 = time.perf_counter(), time.thread_time()
    count = run(frames)
    wall, cpu = time.perf_counter() - wall0, time.thread_time() - cpu0
    assert count == len(frames)
    return len(frames) / wall, cpu / len(frames) * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--frames", type=int, default=300)
    args = parser.parse_args()
    build = pathlib.Path(args.build)

    bgr = [disc_frame(640, 480) for _ in range(4)]
    bgra = [cv2.cvtColor(f, cv2.COLOR_BGR2BGRA) for f in bgr]
    n = args.frames
    inputs = {"stream-bgra": [bgra[i % 4] for i in range(n)],
              "stream-bgr": [bgr[i % 4] for i in range(n)],
              "segment-bgr": [bgr[i % 4] for i in range(n)]}
    figures = {name: [] for name in ["cpp"] + list(inputs)}
    with velmora.Segmenter("square") as seg:
        runs = {
            "stream-bgra": lambda fs: sum(1 for _ in seg.stream(fs)),
            "stream-bgr": lambda fs: sum(1 for _ in seg.stream(fs)),
            "segment-bgr": lambda fs: sum(1 for f in fs if
                                          seg.segment(f) is not None),
        }
        for run in runs.values():  # warm up
            run(inputs["stream-bgr"][:20])
        for _ in range(args.rounds):
            cpp, cpp_cpu_us = cpp_figures(build, seconds=n / 200.0)
            figures["cpp"].append((cpp, cpp_cpu_us, 1.0))
            for name, run in runs.items():
                fps, cpu_us = measure(run, inputs[name])
                figures[name].append((fps, cpu_us, fps / cpp))

    print("640x480, %d rounds of %d frames, machine load %.1f"
          % (args.rounds, n, os.getloadavg()[0]))
    print("%-12s %10s %10s %16s" % ("", "fps", "vs C++",
                                      "feeder CPU us/frame"))
    for name, rows in figures.items():
        fps = statistics.median(r[0] for r in rows)
        ratio = statistics.median(r[2] for r in rows)
        cpu = statistics.median(r[1] for r in rows)
        print("%-12s %10.1f %10.2f %16.0f" % (name, fps, ratio, cpu))
    cpp_cpu = statistics.median(r[1] for r in figures["cpp"])
    print("binding's own cost per frame (feeder CPU beyond C++'s): "
          + ", ".join("%s %.0f us" % (name, statistics.median(
              r[1] for r in figures[name]) - cpp_cpu) for name in inputs))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""velmora.distributed.segment_videos over 8 clips on LocalClusters of 1, 2
and 4 single-threaded worker processes: throughput, scaling, the cores the
workers use and the frames per second each of those cores gives.

Each cluster is started, and each of its workers has loaded its segmenter
(a first job over one short clip per worker), before the timed job, so the
figures are the batch's own. Scaling at k workers is
(time with 1 worker) / (k * time with k workers); 1.0 is linear, and the
linear column is k times the 1-worker fps. The cores used are the worker
processes' CPU seconds over the job's wall time; fps per core is fps over
that. Threads is what the job added to one worker process's threads (its
segmenter still open after the job), beside the worker's own.

Two thread settings are run: "sized" (segment_videos's own: each task's
decoder, encoder and graph threads from the worker's share of the cores,
see velmora.distributed.job_threads) and "defaults" (every part's own
default, as before the sizing), or one of them with --sizing.

The same job on a cluster of several machines needs only the scheduler's
address: segment_videos(paths, out_dir, client=Client("tcp://host:8786")),
with velmora importable on every worker and the paths visible to all.

Run (after building):
  PYTHONPATH=build/python /usr/bin/python3 bench/python/bench_distributed.py
"""

import argparse
import os
import resource
import shutil
import sys
import tempfile
import time

import cv2
import numpy as np
from distributed import Client, LocalCluster

import velmora.distributed as vd


def write_clip(path, frames, width, height):
    writer = cv2.VideoWriter(path, cv2.CAP_FFMPEG,
                             cv2.VideoWriter_fourcc(*"MJPG"), 25.0,
                             (width, height))
    frame = np.empty((height, width, 3), np.uint8)
    for i in range(frames):
        frame[:] = (200, 80, 40)
        cv2.circle(frame, (width // 2 + i % 50, height // 2),
                   min(width, height) // 4, (150, 172, 224), -1)
        writer.write(frame)
    writer.release()
    return path


def _process_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def _thread_count():
    return len(os.listdir("/proc/self/task"))


def run_job(workers, clips, warmups, out, sizing, cores_per_worker):
    with LocalCluster(n_workers=workers, threads_per_worker=1,
                      processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        client.wait_for_workers(workers)
        idle = max(client.run(_thread_count).values())
        sized = vd.job_threads
        if sizing == "defaults":
            vd.job_threads = lambda cores: {"graph_threads": 0,
                                            "decode_threads": 0,
                                            "encode_threads": 0}
        elif cores_per_worker:
            vd.job_threads = lambda cores: sized(cores_per_worker)
        try:
            # One short clip per worker, placed on each, loads the segmenter
            # the job's tasks will use (same threads, so the same one).
            settings = ("mask", "square", None, None, 30.0,
                        vd.check_controls({}))
            threads, _ = vd.check_workers(client, settings)
            job = {"strict": False, "threads": threads}
            for address, clip in zip(client.scheduler_info()["workers"],
                                     warmups):
                client.submit(vd._segment_task, clip, os.path.join(
                    out, "warm-" + os.path.basename(clip)), *settings, job,
                    workers=[address], pure=False).result()
            cpu = sum(client.run(_process_cpu_seconds).values())
            begin = time.perf_counter()
            outcomes = vd.segment_videos(clips, out, client=client,
                                         view="mask", model="square")
        finally:
            vd.job_threads = sized
        seconds = time.perf_counter() - begin
        cpu = sum(client.run(_process_cpu_seconds).values()) - cpu
        threads = max(client.run(_thread_count).values()) - idle
    errors = [o.error for o in outcomes if o.error]
    assert not errors, errors
    return sum(o.frames for o in outcomes), seconds, cpu, threads


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clips", type=int, default=8)
    parser.add_argument("--frames", type=int, default=120)
    parser.add_argument("--width", type=int, default=640)
    parser.add_argument("--height", type=int, default=480)
    parser.add_argument("--workers", default="1,2,4")
    parser.add_argument("--sizing", default="sized,defaults")
    parser.add_argument("--cores-per-worker", type=int, default=0,
                        help="size each task's threads for this many cores "
                        "(default: the worker's share of this machine)")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="velmora-bench-")
    try:
        clips = [write_clip(os.path.join(folder, "clip%d.avi" % i),
                            args.frames, args.width, args.height)
                 for i in range(args.clips)]
        warmups = [write_clip(os.path.join(folder, "warm%d.avi" % i), 3,
                              args.width, args.height) for i in range(8)]
        results = {}
        for sizing in args.sizing.split(","):
            for workers in map(int, args.workers.split(",")):
                out = os.path.join(folder, "out-%s-%d" % (sizing, workers))
                os.mkdir(out)
                results[sizing, workers] = run_job(
                    workers, clips, warmups, out, sizing,
                    args.cores_per_worker)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print("%d clips of %d frames at %dx%d, machine load %.1f"
          % (args.clips, args.frames, args.width, args.height,
             os.getloadavg()[0]))
    print("%9s %8s %8s %8s %8s %8s %7s %9s %8s %9s" % (
        "sizing", "workers", "seconds", "fps", "linear", "scaling",
        "cores", "fps/core", "ms/frame", "threads"))
    for sizing in args.sizing.split(","):
        runs = {w: r for (s, w), r in results.items() if s == sizing}
        base_workers = min(runs)
        base_frames, base_seconds = runs[base_workers][:2]
        base_fps = base_frames / base_seconds / base_workers
        for workers, (frames, seconds, cpu, threads) in sorted(runs.items()):
            fps = frames / seconds
            cores = cpu / seconds
            print("%9s %8d %8.2f %8.1f %8.1f %8.2f %7.2f %9.1f %8.2f %9d" % (
                sizing, workers, seconds, fps, base_fps * workers,
                fps / (base_fps * workers), cores, fps / cores,
                cpu / frames * 1e3, threads))
    return 0


if __name__ == "__main__":
    sys.exit(main())

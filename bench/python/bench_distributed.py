"""velmora.distributed.segment_videos over 8 clips on LocalClusters of 1, 2
and 4 single-threaded worker processes: throughput and scaling.

Each cluster is started, and each of its workers has loaded its segmenter
(a first job over one short clip per worker), before the timed job, so the
figures are the batch's own. Scaling at k workers is
(time with 1 worker) / (k * time with k workers); 1.0 is linear. The CPU
time the worker processes spend per frame shows whether more workers cost
more work per frame, or only wait longer for cores on a busy machine.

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


def run_job(workers, clips, warmups, out):
    with LocalCluster(n_workers=workers, threads_per_worker=1,
                      processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        client.wait_for_workers(workers)
        # One short clip per worker, placed on each, loads its segmenter.
        for address, clip in zip(client.scheduler_info()["workers"],
                                 warmups):
            client.submit(vd._segment_task, clip,
                          os.path.join(out, "warm-" + os.path.basename(clip)),
                          "mask", "square", None, None, 30.0,
                          workers=[address], pure=False).result()
        cpu = sum(client.run(_process_cpu_seconds).values())
        begin = time.perf_counter()
        outcomes = vd.segment_videos(clips, out, client=client, view="mask",
                                     model="square")
        seconds = time.perf_counter() - begin
        cpu = sum(client.run(_process_cpu_seconds).values()) - cpu
    errors = [o.error for o in outcomes if o.error]
    assert not errors, errors
    return sum(o.frames for o in outcomes), seconds, cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clips", type=int, default=8)
    parser.add_argument("--frames", type=int, default=120)
    parser.add_argument("--width", type=int, default=640)
    parser.add_argument("--height", type=int, default=480)
    parser.add_argument("--workers", default="1,2,4")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="velmora-bench-")
    try:
        clips = [write_clip(os.path.join(folder, "clip%d.avi" % i),
                            args.frames, args.width, args.height)
                 for i in range(args.clips)]
        warmups = [write_clip(os.path.join(folder, "warm%d.avi" % i), 3,
                              args.width, args.height) for i in range(8)]
        results = {}
        for workers in map(int, args.workers.split(",")):
            out = os.path.join(folder, "out%d" % workers)
            os.mkdir(out)
            results[workers] = run_job(workers, clips, warmups, out)
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print("%d clips of %d frames at %dx%d, machine load %.1f"
          % (args.clips, args.frames, args.width, args.height,
             os.getloadavg()[0]))
    print("%8s %10s %10s %10s %22s" % ("workers", "seconds", "fps", "scaling",
                                       "worker CPU ms/frame"))
    base_workers = min(results)
    base = results[base_workers][1] * base_workers
    for workers, (frames, seconds, cpu) in sorted(results.items()):
        print("%8d %10.2f %10.1f %10.2f %22.2f" % (
            workers, seconds, frames / seconds, base / (workers * seconds),
            cpu / frames * 1e3))
    return 0


if __name__ == "__main__":
    sys.exit(main())

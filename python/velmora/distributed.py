"""velmora.distributed: a batch of videos on a dask.distributed cluster, one
task per video.

    from velmora.distributed import segment_videos
    results = segment_videos(paths, "out/", view="mask")

Each worker process keeps its segmenter for all the tasks it runs (one per
view, model and bundle, made by its first task), so a model is loaded once
per worker, not once per video. Without a client, a LocalCluster of one
single-threaded worker process per core of this machine runs the job and is
shut down after it. With a client, the job runs on that client's cluster:
`segment_videos(paths, out_dir, client=Client("tcp://scheduler:8786"))`
spreads it over every machine of a cluster, provided that each worker can
import velmora and reach the input and output paths.
"""

import atexit
import collections
import glob
import os
import threading

from ._segmenter import Segmenter
from ._video import check_controls, check_view, partial_name, segment_video

VideoOutcome = collections.namedtuple(
    "VideoOutcome", "input output frames seconds fps model error")
VideoOutcome.__doc__ = """One video of a segment_videos job: its output path,
frames written, seconds, frames per second and model; or, for a video that
failed, output None and the error's text in `error` (None on success)."""

_OUTPUT_EXTENSIONS = (".mp4", ".m4v", ".mov", ".mkv", ".avi")


class _WorkerSegmenters:
    """The open segmenters of one worker process, by view, model, bundle,
    background and timeout. Idle ones over another bundle are closed to make way for a new
    bundle, since one process reads models from one bundle at a time."""

    def __init__(self):
        self._lock = threading.Lock()
        self._open = {}  # key -> [segmenter, tasks using it]
        self.created = 0
        self.tasks = 0

    def acquire(self, view, model, bundle, background, timeout, controls):
        key = (view, model, None if bundle is None else os.path.abspath(
            os.fspath(bundle)), background, float(timeout),
            tuple(sorted(controls.items())))
        with self._lock:
            entry = self._open.get(key)
            if entry is None or entry[0].closed:
                for other in [k for k, e in self._open.items()
                              if k[2] != key[2] and e[1] == 0]:
                    self._open.pop(other)[0].close()
                entry = [Segmenter(model, bundle, timeout=timeout,
                                   view=view, background=background,
                                   **controls), 0]
                self._open[key] = entry
                self.created += 1
            entry[1] += 1
            self.tasks += 1
            return entry[0]

    def release(self, segmenter):
        with self._lock:
            for entry in self._open.values():
                if entry[0] is segmenter:
                    entry[1] -= 1

    def close_all(self):
        with self._lock:
            entries = list(self._open.values())
            self._open.clear()
        for segmenter, _ in entries:
            segmenter.close()

    def stats(self):
        with self._lock:
            return {"open": len(self._open), "created": self.created,
                    "tasks": self.tasks}


_segmenters = _WorkerSegmenters()
atexit.register(_segmenters.close_all)


def _segment_task(path, output, view, model, bundle, background, timeout,
                  controls):
    """Runs on a worker: one video, with the worker's own segmenter."""
    used = []

    def segmenter_for(view, model, bundle, background, timeout, controls):
        segmenter = _segmenters.acquire(view, model, bundle, background,
                                        timeout, controls)
        used.append(segmenter)
        return segmenter

    try:
        result = segment_video(path, output, view, model, bundle,
                               background=background, timeout=timeout,
                               _segmenters=segmenter_for, **controls)
    except Exception as error:  # Reported for this video; the job goes on.
        return VideoOutcome(path, None, 0, 0.0, 0.0, None,
                            "%s: %s" % (type(error).__name__, error))
    finally:
        for segmenter in used:
            _segmenters.release(segmenter)
    return VideoOutcome(path, result.output, result.frames, result.seconds,
                        result.fps, result.model, None)


def _worker_stats():
    """This worker's segmenters: open now, made so far, and the tasks that
    used them."""
    return _segmenters.stats()


def output_path(path, out_dir):
    """Where segment_videos writes the video `path`: its file name in
    `out_dir`, kept when its extension is a container the job writes, with
    .mp4 in its place otherwise."""
    stem, extension = os.path.splitext(os.path.basename(os.fspath(path)))
    if extension.lower() not in _OUTPUT_EXTENSIONS:
        extension = ".mp4"
    return os.path.join(os.fspath(out_dir), stem + extension)


def machine_cores():
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def segment_videos(paths, out_dir, client=None, view="mask", model="auto",
                   bundle=None, *, background=None, timeout=30.0, **controls):
    """Segments each video of `paths` into `out_dir` (see output_path), one
    dask task per video, and returns one VideoOutcome per video, in the
    order of `paths`. A video that fails is reported in its outcome and the
    others go on. Outputs are written under a temporary name and renamed
    when whole, so a task that fails or is retried on another worker leaves
    no half-written file under the output's name; temporary files left by
    a worker that died are removed when the job ends.

    client: a dask.distributed Client; None makes a LocalCluster of one
        single-threaded worker process per core, shut down afterwards.
    view, model, bundle, background, timeout and the controls (quality,
        ...): as for segment_video.
    """
    from distributed import Client, LocalCluster

    check_view(view, background)
    controls = check_controls(controls)
    paths = [os.path.abspath(os.fspath(path)) for path in paths]
    out_dir = os.path.abspath(os.fspath(out_dir))
    if not os.path.isdir(out_dir):
        raise FileNotFoundError("%s: no such folder" % out_dir)
    outputs = [output_path(path, out_dir) for path in paths]
    seen = {}
    for path, output in zip(paths, outputs):
        if output in seen:
            raise ValueError("%s and %s would both be written to %s"
                             % (seen[output], path, output))
        seen[output] = path
    bundle = None if bundle is None else os.path.abspath(os.fspath(bundle))
    if background is not None:
        background = os.path.abspath(os.fspath(background))

    if client is None:
        with LocalCluster(n_workers=machine_cores(), threads_per_worker=1,
                          processes=True, dashboard_address=None) as cluster, \
                Client(cluster) as local:
            return _run(local, paths, outputs,
                        (view, model, bundle, background, timeout, controls))
    return _run(client, paths, outputs, (view, model, bundle, background,
                                         timeout, controls))


def _run(client, paths, outputs, settings):
    futures = [
        client.submit(_segment_task, path, output, *settings, pure=False,
                      key="velmora-segment-%d-%s"
                      % (index, os.path.basename(path)))
        for index, (path, output) in enumerate(zip(paths, outputs))]
    outcomes = []
    try:
        for path, future in zip(paths, futures):
            try:
                outcomes.append(future.result())
            except Exception as error:  # The task's worker was lost.
                outcomes.append(VideoOutcome(
                    path, None, 0, 0.0, 0.0, None,
                    "%s: %s" % (type(error).__name__, error)))
    finally:
        for future in futures:
            future.cancel()
        _remove_partials(outputs)
    return outcomes


def _remove_partials(outputs):
    """Removes the temporary files of `outputs` that any process left."""
    for output in outputs:
        folder, name = os.path.split(output)
        stem, extension = os.path.splitext(name)
        pattern = os.path.join(
            glob.escape(folder),
            glob.escape(".%s.partial-" % stem) + "*" + glob.escape(extension))
        for leftover in glob.glob(pattern):
            try:
                os.remove(leftover)
            except OSError:
                pass

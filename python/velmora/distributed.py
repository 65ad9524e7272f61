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
spreads it over every machine of a cluster.

Before anything is submitted, every worker is checked (client.run): one
that cannot import velmora, or cannot start the job's segmenter (a missing
model file, a bundle it cannot see), is named with the reason and left out
(or, with unfit="raise", the job fails at once with that list); the tasks
run on the fit workers only, and a task that fails because its worker
turned out unfit is run again on a fit one. Each fit worker's job threads
(decoder, encoder, graph) are sized from the cores of its machine shared
among the worker threads there (job_threads).
"""

import atexit
import collections
import glob
import os
import threading
import warnings

from ._segmenter import Segmenter
from ._segmenter import check_threads
from ._video import check_controls, check_view, partial_name, segment_video

VideoOutcome = collections.namedtuple(
    "VideoOutcome", "input output frames seconds fps model error complete "
    "warning frames_announced frames_decoded note worker",
    defaults=(None, None, 0, 0, None, None))
VideoOutcome.__doc__ = """One video of a segment_videos job: its output path,
frames written, seconds, frames per second and model; or, for a video that
failed, output None and the error's text in `error` (None on success).
complete, warning, frames_announced, frames_decoded and note are
segment_video's (a damaged input is written, with complete False and the
reason in warning, unless strict=True makes it an error); worker is the
address of the worker that ran it."""


class VideoOutcomes(list):
    """The outcomes of a segment_videos job, in the order of its paths;
    unfit_workers maps each worker left out to the reason."""

    def __init__(self, outcomes, unfit_workers):
        super().__init__(outcomes)
        self.unfit_workers = dict(unfit_workers)


class UnfitWorkersError(RuntimeError):
    """Workers cannot run the job: `unfit` maps each address to why."""

    def __init__(self, message, unfit):
        super().__init__(message)
        self.unfit = dict(unfit)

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


def _worker_address():
    try:
        from distributed import get_worker
        return get_worker().address
    except (ImportError, ValueError):
        return None


def _segment_task(path, output, view, model, bundle, background, timeout,
                  controls, job=None):
    """Runs on a worker: one video, with the worker's own segmenter. `job`
    holds strict and the thread counts by worker address."""
    job = job or {}
    address = _worker_address()
    threads = job.get("threads", {}).get(address, {})
    controls = dict(controls)
    if not controls.get("graph_threads"):
        controls["graph_threads"] = threads.get("graph_threads", 0)
    used = []

    def segmenter_for(view, model, bundle, background, timeout, controls):
        segmenter = _segmenters.acquire(view, model, bundle, background,
                                        timeout, controls)
        used.append(segmenter)
        return segmenter

    try:
        result = segment_video(
            path, output, view, model, bundle, background=background,
            timeout=timeout, strict=job.get("strict", False),
            decode_threads=threads.get("decode_threads", 0),
            encode_threads=threads.get("encode_threads", 0),
            _segmenters=segmenter_for, **controls)
    except Exception as error:  # Reported for this video; the job goes on.
        report = getattr(error, "report", None) or {}
        return VideoOutcome(path, None, 0, 0.0, 0.0, None,
                            "%s: %s" % (type(error).__name__, error),
                            report.get("complete"), report.get("warning"),
                            report.get("frames_announced", 0),
                            report.get("frames_decoded", 0),
                            report.get("note"), address)
    finally:
        for segmenter in used:
            _segmenters.release(segmenter)
    return VideoOutcome(path, result.output, result.frames, result.seconds,
                        result.fps, result.model, None, result.complete,
                        result.warning, result.frames_announced,
                        result.frames_decoded, result.note, address)


def _check_worker(view, model, bundle, background, timeout, controls):
    """Runs on each worker before the job: starts (and closes) a segmenter
    of the job's, so that a missing model file or bundle shows here, and
    tells the worker's resources. Raises what keeps this worker from the
    job."""
    import distributed
    worker = distributed.get_worker()
    checked = dict(controls, graph_threads=1)
    with Segmenter("square" if model == "auto" else model, bundle,
                   timeout=timeout, view=view, background=background,
                   **checked) as segmenter:
        segmenter._pipeline_for(_probe_frame())
    return {"cores": machine_cores(), "nthreads": worker.state.nthreads,
            "host": worker.ip}


def _probe_frame():
    import numpy
    return numpy.zeros((48, 64, 4), numpy.uint8)


def job_threads(cores):
    """The threads one task uses when it has `cores` cores to itself. A
    task keeps at most 2 frames in the graph, so its stages gain little
    past 2 threads (4 on 8 cores or more); the decoder needs one thread, 2
    from 8 cores; the encoder gets half the cores, at most 4. On one core
    each part runs on one thread: a task adds about 6 threads to its worker
    process, against 27 with every part's own default
    (bench/python/bench_distributed.py)."""
    cores = max(1, int(cores))
    return {"graph_threads": 1 if cores == 1 else min(4, max(2, cores // 2)),
            "decode_threads": 1 if cores < 8 else 2,
            "encode_threads": min(4, max(1, cores // 2))}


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
                   bundle=None, *, background=None, timeout=30.0,
                   strict=False, unfit="skip", decode_threads=0,
                   encode_threads=0, **controls):
    """Segments each video of `paths` into `out_dir` (see output_path), one
    dask task per video, and returns one VideoOutcome per video, in the
    order of `paths`. A video that fails is reported in its outcome and the
    others go on. Outputs are written under a temporary name and renamed
    when whole, so a task that fails or is retried on another worker leaves
    no half-written file under the output's name; temporary files left by
    a worker that died are removed when the job ends.

    client: a dask.distributed Client; None makes a LocalCluster of one
        single-threaded worker process per core, shut down afterwards.
    view, model, bundle, background, timeout, strict and the controls
        (quality, graph_threads, ...): as for segment_video.
    unfit: "skip" (default) leaves out the workers that cannot run the job,
        named in a warning and in the result's unfit_workers; "raise" raises
        UnfitWorkersError with that list before anything runs. With no fit
        worker at all, UnfitWorkersError is raised either way.
    decode_threads, encode_threads, graph_threads: 0 (default) sizes each
        from the worker's share of its machine's cores (job_threads); a
        number sets it on every worker.
    Returns a VideoOutcomes list.
    """
    from distributed import Client, LocalCluster

    check_view(view, background)
    controls = check_controls(controls)
    check_threads("decode_threads", decode_threads)
    check_threads("encode_threads", encode_threads)
    if unfit not in ("skip", "raise"):
        raise ValueError('unfit is "skip" or "raise", not %r' % (unfit,))
    given = {"decode_threads": decode_threads,
             "encode_threads": encode_threads,
             "graph_threads": controls["graph_threads"]}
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

    settings = (view, model, bundle, background, timeout, controls)
    if client is None:
        with LocalCluster(n_workers=machine_cores(), threads_per_worker=1,
                          processes=True, dashboard_address=None) as cluster, \
                Client(cluster) as local:
            return _run(local, paths, outputs, settings, strict, unfit, given)
    return _run(client, paths, outputs, settings, strict, unfit, given)


# Errors of a task that its worker's unfitness explains (the task's code
# or velmora could not be imported there): the task runs again elsewhere.
_UNFIT_ERRORS = (ImportError,)
_MAX_ROUNDS = 3


def check_workers(client, settings, given=None):
    """Checks every worker of `client` for the job `settings` (view, model,
    bundle, background, timeout, controls): returns the fit ones, each
    with its thread counts, and the unfit ones, each with the reason."""
    given = given or {}
    answers = client.run(_check_worker, *settings, on_error="return")
    fit, unfit = {}, {}
    for address, answer in answers.items():
        if isinstance(answer, BaseException):
            # What fails before the check's code runs (its import) comes
            # back wrapped in a plain Exception holding the error's repr.
            unfit[address] = (str(answer) if type(answer) is Exception
                              else "%s: %s" % (type(answer).__name__, answer))
        else:
            fit[address] = answer
    per_host = collections.Counter()
    for answer in fit.values():
        per_host[answer["host"]] += answer["nthreads"]
    threads = {}
    for address, answer in fit.items():
        share = answer["cores"] // max(1, per_host[answer["host"]])
        sized = job_threads(share)
        threads[address] = {name: given.get(name) or sized[name]
                            for name in sized}
    return threads, unfit


def _unfit_message(unfit):
    return "; ".join("%s: %s" % item for item in sorted(unfit.items()))


def _run(client, paths, outputs, settings, strict, unfit_choice, given):
    client.wait_for_workers(1)
    threads, unfit = check_workers(client, settings, given)
    if unfit and (unfit_choice == "raise" or not threads):
        raise UnfitWorkersError(
            "%s cannot run the job: %s" % (
                "no worker" if not threads else "%d worker%s" % (
                    len(unfit), "" if len(unfit) == 1 else "s"),
                _unfit_message(unfit)), unfit)
    if unfit:
        warnings.warn("left out of the job, unfit: %s" % _unfit_message(unfit),
                      RuntimeWarning, stacklevel=3)
    job = {"strict": strict, "threads": threads}
    pending = dict(enumerate(zip(paths, outputs)))
    outcomes = {}
    futures = []
    try:
        for round_ in range(_MAX_ROUNDS):
            submitted = {
                index: client.submit(
                    _segment_task, path, output, *settings, job, pure=False,
                    workers=sorted(threads), allow_other_workers=False,
                    key="velmora-segment-%d-%d-%s"
                    % (round_, index, os.path.basename(path)))
                for index, (path, output) in pending.items()}
            futures.extend(submitted.values())
            again = {}
            for index, future in submitted.items():
                path = pending[index][0]
                try:
                    outcomes[index] = future.result()
                except _UNFIT_ERRORS as error:
                    again[index] = pending[index]
                    outcomes[index] = VideoOutcome(
                        path, None, 0, 0.0, 0.0, None,
                        "%s: %s" % (type(error).__name__, error))
                except Exception as error:  # The task's worker was lost.
                    outcomes[index] = VideoOutcome(
                        path, None, 0, 0.0, 0.0, None,
                        "%s: %s" % (type(error).__name__, error))
            if not again:
                break
            # A worker turned out unfit (or joined unchecked): check again,
            # and run those tasks on the workers that are fit now.
            threads, newly = check_workers(client, settings, given)
            unfit.update(newly)
            if not threads:
                break
            pending = again
    finally:
        for future in futures:
            future.cancel()
        _remove_partials(outputs)
    return VideoOutcomes([outcomes[i] for i in range(len(paths))], unfit)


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

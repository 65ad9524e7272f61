"""velmora.distributed.segment_videos on a LocalCluster of 2 worker
processes: one output per clip with its frame count, a damaged clip
reported while the others succeed, one segmenter per worker, and no worker
process or Dask thread left once the cluster is shut down; and beside two
good workers, a worker process of its own that cannot import velmora."""

import os
import subprocess
import sys
import threading
import time
import warnings

import pytest
from distributed import Client, LocalCluster

import velmora.distributed as vd

from clips import (REAL_CLIP, overstate_avi_count, read_clip, write_clip,
                   write_cut_clip, write_damaged_clip)

LENGTHS = {"a.avi": 6, "b.avi": 9, "c.mp4": 12, "d.avi": 15}


def child_processes():
    """Command lines of this process's children, but multiprocessing's
    resource tracker, which lives as long as the process."""
    children = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % pid) as cmdline:
                command = cmdline.read().replace("\0", " ")
        except (OSError, IndexError, ValueError):
            continue
        if parent == os.getpid() and "resource_tracker" not in command:
            children.append(command)
    return children


def wait_for_dask_to_end(threads_before):
    """Dask's own threads (its profiler polls its stop flag once a second)
    end shortly after the cluster; wait for them, then list what is left."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        left = [t.name for t in threading.enumerate()
                if t.ident not in threads_before]
        if not left and not child_processes():
            return [], []
        time.sleep(0.1)
    return left, child_processes()


@pytest.fixture
def clips(tmp_path):
    folder = tmp_path / "clips"
    folder.mkdir()
    paths = [write_clip(folder / name, frames)
             for name, frames in LENGTHS.items()]
    paths.insert(2, write_damaged_clip(folder / "damaged.avi"))
    out = tmp_path / "out"
    out.mkdir()
    return paths, out


def test_four_clips_and_a_damaged_one_on_two_workers(clips):
    paths, out = clips
    threads = {t.ident for t in threading.enumerate()}
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, \
            Client(cluster) as client:
        outcomes = vd.segment_videos(paths, out, client=client, view="mask")
        stats = client.run(vd._worker_stats)

    assert [o.input for o in outcomes] == paths
    damaged = outcomes[2]
    assert damaged.output is None
    assert "damaged.avi" in damaged.error
    good = [o for o in outcomes if o is not damaged]
    for outcome in good:
        name = os.path.basename(outcome.input)
        assert outcome.error is None
        assert outcome.output == str(out / name)
        assert outcome.frames == LENGTHS[name]
        assert outcome.fps > 0
        assert len(read_clip(outcome.output)) == LENGTHS[name]
    assert sorted(os.listdir(out)) == sorted(LENGTHS)

    # Each worker made its segmenter once, whatever number of tasks it ran.
    assert sum(s["tasks"] for s in stats.values()) == len(LENGTHS)
    for worker in stats.values():
        assert worker["created"] == (1 if worker["tasks"] else 0)
    assert wait_for_dask_to_end(threads) == ([], [])


def test_without_a_client_a_local_cluster_runs_the_job(clips, monkeypatch):
    paths, out = clips
    monkeypatch.setattr(vd, "machine_cores", lambda: 2)
    # What a worker killed while writing a.avi would have left.
    (out / ".a.partial-4242.avi").write_bytes(b"half a video")
    threads = {t.ident for t in threading.enumerate()}
    outcomes = vd.segment_videos(paths[:2], out, view="output")
    assert [o.frames for o in outcomes] == [6, 9]
    assert sorted(os.listdir(out)) == ["a.avi", "b.avi"]
    assert wait_for_dask_to_end(threads) == ([], [])


def test_the_job_refuses_what_it_cannot_run(clips, tmp_path):
    paths, out = clips
    with pytest.raises(ValueError, match="view is"):
        vd.segment_videos(paths, out, client=object(), view="sepia")
    with pytest.raises(FileNotFoundError):
        vd.segment_videos(paths, tmp_path / "missing", client=object())
    twice = [paths[0], str(tmp_path / "other" / "a.avi")]
    with pytest.raises(ValueError, match="both be written"):
        vd.segment_videos(twice, out, client=object())


def test_outputs_keep_the_name_and_a_container_the_job_writes():
    assert vd.output_path("/v/clip.avi", "/o") == "/o/clip.avi"
    assert vd.output_path("/v/clip.MOV", "/o") == "/o/clip.MOV"
    assert vd.output_path("/v/clip.webm", "/o") == "/o/clip.mp4"


@pytest.fixture
def cluster_with_an_unfit_worker(tmp_path):
    """Two good workers of a LocalCluster, and a third worker process whose
    `import velmora` fails (a package of that name first on its path that
    raises ImportError, so an installed velmora cannot stand in)."""
    hidden = tmp_path / "hidden"
    (hidden / "velmora").mkdir(parents=True)
    (hidden / "velmora" / "__init__.py").write_text(
        "raise ImportError('velmora is hidden from this worker')\n")
    environment = dict(os.environ, PYTHONPATH=str(hidden))
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, \
            Client(cluster) as client:
        bad = subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker",
             cluster.scheduler_address, "--nthreads", "1", "--no-nanny",
             "--name", "unfit", "--no-dashboard"],
            env=environment, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        try:
            client.wait_for_workers(3, timeout=60)
            address = next(a for a, w in client.scheduler_info()[
                "workers"].items() if w.get("name") == "unfit")
            yield client, address
        finally:
            bad.terminate()
            bad.wait(30)


def test_an_unfit_worker_is_named_left_out_and_its_tasks_run_elsewhere(
        cluster_with_an_unfit_worker, tmp_path):
    client, bad = cluster_with_an_unfit_worker
    folder = tmp_path / "clips"
    folder.mkdir()
    paths = [write_clip(folder / ("v%d.avi" % i), 4 + i) for i in range(9)]
    out = tmp_path / "out"
    out.mkdir()

    with pytest.raises(vd.UnfitWorkersError) as raised:
        vd.segment_videos(paths, out, client=client, unfit="raise")
    assert list(raised.value.unfit) == [bad]
    assert "velmora is hidden from this worker" in str(raised.value)
    assert bad in str(raised.value)
    assert os.listdir(out) == []

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        outcomes = vd.segment_videos(paths, out, client=client)
    assert [o.error for o in outcomes] == [None] * 9
    assert [o.frames for o in outcomes] == [4 + i for i in range(9)]
    assert bad not in {o.worker for o in outcomes}
    assert list(outcomes.unfit_workers) == [bad]
    assert "ImportError" in outcomes.unfit_workers[bad]
    assert "velmora is hidden" in outcomes.unfit_workers[bad]
    assert any(bad in str(w.message) for w in caught)

    # A worker that passed its check and then fails its tasks for want of
    # velmora (here: the check is made to pass it once): those tasks run
    # again on the fit workers.
    real_check = vd.check_workers
    calls = []

    def passes_everyone_once(client, settings, given=None):
        threads, unfit = real_check(client, settings, given)
        calls.append(dict(unfit))
        if len(calls) == 1:
            threads.update({a: {"graph_threads": 1, "decode_threads": 1,
                                "encode_threads": 1} for a in unfit})
            unfit = {}
        return threads, unfit

    again = tmp_path / "again"
    again.mkdir()
    try:
        vd.check_workers = passes_everyone_once
        outcomes = vd.segment_videos(paths, again, client=client)
    finally:
        vd.check_workers = real_check
    assert len(calls) == 2, "the unfit worker's tasks failed and were re-run"
    assert [o.error for o in outcomes] == [None] * 9
    assert bad not in {o.worker for o in outcomes}
    assert bad in outcomes.unfit_workers
    assert sorted(os.listdir(again)) == sorted(os.path.basename(p)
                                               for p in paths)


def test_damage_and_an_overstated_header_reach_the_outcomes(tmp_path):
    folder = tmp_path / "clips"
    folder.mkdir()
    overstated = overstate_avi_count(write_clip(folder / "over.avi", 8), 80)
    paths = [write_cut_clip(REAL_CLIP, folder / "cut.avi", 100000),
             overstated, write_clip(folder / "whole.avi", 8)]
    out = tmp_path / "out"
    out.mkdir()
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, \
            Client(cluster) as client:
        outcomes = vd.segment_videos(paths, out, client=client)
        strict = vd.segment_videos(paths, out, client=client, strict=True,
                                   view="output")
    cut, over, whole = outcomes
    assert (cut.complete, cut.frames_announced, cut.frames_decoded,
            cut.frames) == (False, 795, 3, 3)
    assert cut.warning.startswith("damaged: 3 of 795 announced frames")
    assert cut.error is None and cut.output is not None
    assert (over.complete, over.frames_announced, over.frames) == (True, 80, 8)
    assert over.warning is None and "80 frames; 8 decoded cleanly" in over.note
    assert (whole.complete, whole.warning, whole.note) == (True, None, None)

    # strict: the damaged video is an error with its counts, nothing left.
    assert strict[0].output is None and "damaged" in strict[0].error
    assert (strict[0].complete, strict[0].frames_decoded) == (False, 3)
    assert [o.error for o in strict[1:]] == [None, None]

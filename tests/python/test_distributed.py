"""velmora.distributed.segment_videos on a LocalCluster of 2 worker
processes: one output per clip with its frame count, a damaged clip
reported while the others succeed, one segmenter per worker, and no worker
process or Dask thread left once the cluster is shut down."""

import os
import threading
import time

import pytest
from distributed import Client, LocalCluster

import velmora.distributed as vd

from clips import read_clip, write_clip, write_damaged_clip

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

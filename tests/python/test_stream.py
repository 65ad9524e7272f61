"""Segmenter.stream and concurrent use: every frame's own output, in order,
none dropped, and no thread left behind however the consumer leaves."""

import subprocess
import sys
import threading

import numpy as np
import pytest

import velmora

from conftest import native_threads, numbered_frame, overlap, subject_frame


def frame_number(output):
    # A pass-through output's red channel is the frame's index % 256.
    assert (output == output[0, 0]).all()
    return int(output[0, 0])


def test_stream_of_200_frames_gives_200_masks_in_order(pass_through_bundle):
    with velmora.Segmenter("square", pass_through_bundle) as seg:
        masks = list(seg.stream(numbered_frame(i) for i in range(200)))
    assert [frame_number(m) for m in masks] == [i % 256 for i in range(200)]


def test_stream_through_the_real_pipeline():
    # Three frame sizes in turn, so a mask handed to the wrong frame shows.
    subjects = [subject_frame(120 + 8 * k, 160) for k in range(3)]
    with velmora.Segmenter("square") as seg:
        masks = list(seg.stream(subjects[i % 3][0] for i in range(200)))
    assert len(masks) == 200
    for i, mask in enumerate(masks):
        assert mask.shape == subjects[i % 3][1].shape
        assert overlap(mask, subjects[i % 3][1]) > 0.7


def test_leaving_a_stream_early_leaves_the_segmenter_usable_and_no_thread(
        pass_through_bundle):
    # A first segmenter brings up whatever the process keeps for good.
    with velmora.Segmenter("square", pass_through_bundle) as seg:
        seg.segment(numbered_frame(0))
    threads = native_threads()

    with velmora.Segmenter("square", pass_through_bundle) as seg:
        with pytest.raises(ZeroDivisionError):
            for i, mask in enumerate(
                    seg.stream(numbered_frame(n) for n in range(100))):
                assert frame_number(mask) == i
                if i == 5:
                    1 / 0
        # The frames left in flight are dropped, not handed to later calls.
        assert frame_number(seg.segment(numbered_frame(42))) == 42
        stream = seg.stream(numbered_frame(n) for n in range(10))
        assert frame_number(next(stream)) == 0
        stream.close()
        assert [frame_number(m) for m in
                seg.stream(numbered_frame(n) for n in range(50, 53))] == \
            [50, 51, 52]
    assert native_threads() == threads


@pytest.mark.parametrize("failure, error", [
    (OSError("camera unplugged"), OSError),
    ("not a frame", TypeError),
    (np.zeros((4, 4), np.uint8), ValueError),
])
def test_a_failing_source_gives_the_masks_before_then_its_error(
        pass_through_bundle, failure, error):
    def frames():
        for n in range(1, 6):
            yield numbered_frame(n)
        if isinstance(failure, Exception):
            raise failure
        yield failure
        yield numbered_frame(99)

    with velmora.Segmenter("square", pass_through_bundle) as seg:
        got = []
        with pytest.raises(error):
            for mask in seg.stream(frames()):
                got.append(frame_number(mask))
        assert got == [1, 2, 3, 4, 5]
        assert frame_number(seg.segment(numbered_frame(7))) == 7


def test_threads_sharing_a_segmenter_each_get_their_own_outputs(
        pass_through_bundle):
    results = {}
    errors = []

    def work(worker):
        try:
            numbers = range(worker * 40, worker * 40 + 40)
            if worker % 2:
                got = [frame_number(seg.segment(numbered_frame(n)))
                       for n in numbers]
            else:
                got = [frame_number(m) for m in
                       seg.stream(numbered_frame(n) for n in numbers)]
            results[worker] = got
        except Exception as error:  # Reported by the main thread.
            errors.append(error)

    with velmora.Segmenter("square", pass_through_bundle) as seg:
        workers = [threading.Thread(target=work, args=(w,)) for w in range(4)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    assert not errors
    for worker, got in results.items():
        assert got == [n % 256 for n in range(worker * 40, worker * 40 + 40)]


def test_a_closed_segmenter_refuses_frames(pass_through_bundle):
    seg = velmora.Segmenter("square", pass_through_bundle)
    seg.close()
    seg.close()
    with pytest.raises(RuntimeError, match="closed"):
        seg.segment(numbered_frame(1))
    lazy = velmora.Segmenter()
    lazy.close()
    with pytest.raises(RuntimeError, match="closed"):
        lazy.segment(np.zeros((8, 8, 3), np.uint8))


def test_daemon_threads_inside_the_segmenter_do_not_abort_the_exit():
    # The interpreter ends daemon threads that take the GIL back during its
    # exit; that must not abort the process.
    program = """
import threading, time
import numpy as np
import velmora
seg = velmora.Segmenter("square")
def work():
    while True:
        seg.segment(np.zeros((48, 64, 3), np.uint8))
for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
"""
    done = subprocess.run([sys.executable, "-c", program], timeout=120,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr

"""segment_video: every frame of a clip into a video of the view, written
under a temporary name and renamed, so that a failure leaves nothing."""

import os
import threading

import cv2
import numpy as np
import pytest

import velmora

from clips import read_clip, write_clip, write_damaged_clip
from conftest import SILENT_GRAPH, ships_skin_tone_network, write_graph


@pytest.mark.parametrize("view, output", [("mask", "out.avi"),
                                          ("output", "out.mp4"),
                                          ("overlay", "out.avi"),
                                          ("blur", "out.mkv"),
                                          ("replace", "out.avi")])
def test_a_clip_becomes_a_video_of_its_view(tmp_path, view, output):
    clip = write_clip(tmp_path / "clip.avi", frames=7)
    background = None
    if view == "replace":
        background = tmp_path / "background.png"
        cv2.imwrite(str(background), np.full((30, 40, 3), (0, 255, 0),
                                             np.uint8))
    threads = threading.active_count()
    result = velmora.segment_video(clip, tmp_path / output, view=view,
                                   background=background)
    assert threading.active_count() == threads
    assert result.output == str(tmp_path / output)
    assert result.frames == 7
    assert result.model == "square"
    assert result.fps > 0
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["clip.avi", output] + (["background.png"] if background else []))
    frames = read_clip(tmp_path / output)
    assert len(frames) == 7
    assert frames[0].shape == (48, 64, 3)
    if not ships_skin_tone_network():
        return
    source = read_clip(clip)[0].astype(int)
    for frame in frames:
        frame = frame.astype(int)
        if view in ("mask", "output"):
            # The mask is in the red channel, high on the disc.
            assert frame[24, 32, 2] > 200 and frame[3, 3, 2] < 40
        elif view == "overlay":
            # The disc is tinted, the background left alone.
            assert abs(frame[24, 32] - source[24, 32]).max() > 30
            assert abs(frame[3, 3] - source[3, 3]).max() < 30
        elif view == "replace":
            # The disc is kept, the background is the green picture.
            assert abs(frame[24, 32] - source[24, 32]).max() < 30
            assert frame[3, 3, 1] > 200 and frame[3, 3, 2] < 60


def test_the_model_follows_the_clip_unless_chosen(tmp_path):
    wide = write_clip(tmp_path / "wide.avi", frames=2, width=96, height=48)
    assert velmora.segment_video(wide, tmp_path / "a.avi").model == \
        "landscape"
    assert velmora.segment_video(wide, tmp_path / "b.avi",
                                 model="square").model == "square"


@pytest.mark.parametrize("make_input, output, error, message", [
    (lambda d: write_damaged_clip(d / "bad.avi"), "out.avi", ValueError,
     "bad.avi"),
    (lambda d: str(d / "missing.avi"), "out.avi", FileNotFoundError,
     "missing.avi"),
    (lambda d: write_clip(d / "clip.avi", 2), "nowhere/out.avi",
     FileNotFoundError, "does not exist"),
    (lambda d: write_clip(d / "clip.avi", 2), "out.gif", ValueError,
     "a video file ending in"),
])
def test_a_failed_video_leaves_no_output(tmp_path, make_input, output, error,
                                         message):
    source = make_input(tmp_path)
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(error, match=message):
        velmora.segment_video(source, tmp_path / output)
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("view, background, message", [
    ("sepia", None, "view is one of"),
    ("replace", None, "background picture goes with the replace view"),
    ("mask", "picture.png", "background picture goes with the replace view"),
    ("replace", "missing.png", "missing.png: no such file"),
    ("replace", "clip.avi", "cannot be decoded as a picture"),
])
def test_a_bad_view_or_background_is_refused(tmp_path, view, background,
                                             message):
    clip = write_clip(tmp_path / "clip.avi", frames=1)
    if background is not None:
        background = tmp_path / background
    with pytest.raises(ValueError, match=message):
        velmora.segment_video(clip, tmp_path / "out.avi", view=view,
                              background=background)
    assert not (tmp_path / "out.avi").exists()


def test_a_pipeline_that_stops_delivering_leaves_no_output_nor_thread(
        tmp_path):
    clip = write_clip(tmp_path / "clip.avi", frames=20)
    silent = write_graph(tmp_path / "silent", SILENT_GRAPH)
    threads = threading.active_count()
    with pytest.raises(RuntimeError, match="stopped delivering"):
        velmora.segment_video(clip, tmp_path / "out.avi", view="output",
                              bundle=silent, timeout=0.5)
    assert threading.active_count() == threads
    assert sorted(os.listdir(tmp_path)) == ["clip.avi", "silent"]

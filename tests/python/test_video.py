"""segment_video: every frame of a clip into a video of the view, written
under a temporary name and renamed, so that a failure leaves nothing."""

import os

import pytest

import velmora

from clips import read_clip, write_clip, write_damaged_clip
from conftest import ships_skin_tone_network


@pytest.mark.parametrize("view, output", [("mask", "out.avi"),
                                          ("output", "out.mp4")])
def test_a_clip_becomes_a_video_of_its_view(tmp_path, view, output):
    clip = write_clip(tmp_path / "clip.avi", frames=7)
    result = velmora.segment_video(clip, tmp_path / output, view=view)
    assert result.output == str(tmp_path / output)
    assert result.frames == 7
    assert result.model == "square"
    assert result.fps > 0
    assert sorted(os.listdir(tmp_path)) == sorted(["clip.avi", output])
    frames = read_clip(tmp_path / output)
    assert len(frames) == 7
    assert frames[0].shape == (48, 64, 3)
    if ships_skin_tone_network():
        # The mask is in the red channel, high on the disc.
        for frame in frames:
            assert frame[24, 32, 2] > 200
            assert frame[3, 3, 2] < 40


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


def test_a_bad_view_is_refused(tmp_path):
    clip = write_clip(tmp_path / "clip.avi", frames=1)
    with pytest.raises(ValueError, match="view is"):
        velmora.segment_video(clip, tmp_path / "out.avi", view="sepia")

"""segment_video: every frame of a clip into a video of the view, written
under a temporary name and renamed, so that a failure leaves nothing."""

import ctypes
import os
import threading

import cv2
import numpy as np
import pytest

import velmora

from clips import (REAL_CLIP, overstate_avi_count, read_clip, write_clip,
                   write_cut_clip, write_damaged_clip)
from conftest import SILENT_GRAPH, overlap, subject_frame, write_graph


@pytest.mark.parametrize("view, output", [("mask", "out.avi"),
                                          ("output", "out.mp4"),
                                          ("overlay", "out.avi"),
                                          ("blur", "out.mkv"),
                                          ("replace", "out.avi")])
def test_a_clip_becomes_a_video_of_its_view(tmp_path, view, output):
    picture, subject = subject_frame(160, 120)
    clip = write_clip(tmp_path / "clip.avi", frames=7, width=160, height=120,
                      picture=picture)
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
    assert frames[0].shape == (120, 160, 3)

    source = read_clip(clip)[0].astype(int)
    person = subject >= 128
    # Well away from the person's edge, where the soft mask fades.
    away = cv2.dilate(subject, np.ones((15, 15), np.uint8)) < 128
    for frame in frames:
        change = abs(frame.astype(int) - source).max(axis=2)
        if view in ("mask", "output"):
            # The mask is in the red channel.
            assert overlap(frame[..., 2], subject) > 0.5
        elif view == "overlay":
            # The person is tinted, the background left alone.
            assert change[person].mean() > 20
            assert change[away].mean() < 10
        elif view == "blur":
            # The person stays sharp (the plain background blurs into
            # itself).
            assert change[person].mean() < 20
        elif view == "replace":
            # The person is kept over the green picture.
            assert change[person].mean() < 25
            assert frame[away][:, 1].mean() > 180
            assert frame[away][:, 2].mean() < 80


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


def damage_cases(folder):
    """(clip, damaged, announced, decoded): the real clip cut at 100 KB, a
    generated clip cut at half its bytes, one whose header announces ten
    times its frames, and a whole one."""
    whole = write_clip(folder / "whole.avi", 20)
    overstated = write_clip(folder / "overstated.avi", 20)
    overstate_avi_count(overstated, 200)
    half = write_cut_clip(whole, folder / "half.avi",
                          os.path.getsize(whole) // 2)
    return [(write_cut_clip(REAL_CLIP, folder / "vtest_cut.avi", 100000),
             True, 795, 3),
            (half, True, 20, None),
            (overstated, False, 200, 20),
            (whole, False, 20, 20)]


def test_a_damaged_clip_is_told_from_an_overstated_header(tmp_path):
    assert os.path.exists(REAL_CLIP), "opencv-doc is installed by setup.sh"
    for clip, damaged, announced, decoded in damage_cases(tmp_path):
        out = tmp_path / ("out-" + os.path.basename(clip))
        result = velmora.segment_video(clip, out)
        assert result.complete is not damaged, clip
        assert result.frames_announced == announced, clip
        if decoded is not None:
            assert result.frames_decoded == decoded, clip
        # Every frame decoded is written, a damaged clip's up to the damage.
        assert result.frames == result.frames_decoded
        assert (0 < result.frames < announced) if damaged else (
            result.frames == 20)
        assert len(read_clip(out)) == result.frames
        if damaged:
            assert result.warning.startswith(
                "damaged: %d of %d announced frames decoded"
                % (result.frames_decoded, announced)), result.warning
            assert result.note is None
            os.remove(out)
            with pytest.raises(velmora.DamagedVideoError,
                               match=os.path.basename(clip)) as raised:
                velmora.segment_video(clip, out, strict=True)
            assert raised.value.report["complete"] is False
            assert not [n for n in os.listdir(tmp_path) if n.startswith(
                (".out-", "out-" + os.path.basename(clip)))]
        else:
            assert result.warning is None
            assert (result.note is not None) == (announced == 200)
            velmora.segment_video(clip, out, strict=True)
            assert out.exists()


def test_an_applications_own_ffmpeg_log_level_is_kept(tmp_path):
    """FFmpeg's log level is the whole process's: the package's video reader
    keeps the libraries quiet only while nobody chose a level of their own.
    (OpenCV's writer, which segment_video writes through, sets one itself.)"""
    clip = write_clip(tmp_path / "in.avi", 3)
    avutil = ctypes.CDLL("libavutil.so.57")
    before = avutil.av_log_get_level()
    av_log_info, av_log_warning, av_log_fatal = 32, 24, 8
    try:
        for chosen, after in ((av_log_warning, av_log_warning),
                              (av_log_info, av_log_fatal)):
            avutil.av_log_set_level(chosen)
            reader = velmora._velmora.VideoReader(str(clip), 1)
            while reader.read() is not None:
                pass
            reader.close()
            assert avutil.av_log_get_level() == after, chosen
    finally:
        avutil.av_log_set_level(before)


def test_thread_counts_are_checked(tmp_path):
    clip = write_clip(tmp_path / "clip.avi", 2)
    for name, value in [("decode_threads", -1), ("encode_threads", 1.5),
                        ("graph_threads", 257), ("graph_threads", True)]:
        with pytest.raises(ValueError, match=name):
            velmora.segment_video(clip, tmp_path / "out.avi", **{name: value})
    result = velmora.segment_video(clip, tmp_path / "out.avi",
                                   decode_threads=1, encode_threads=1,
                                   graph_threads=1)
    assert result.frames == 2


@pytest.mark.parametrize("view, background, message", [
    ("sepia", None, "view is one of"),
    ("replace", None, "background picture goes with the replace view"),
    ("mask", "picture.png", "background picture goes with the replace view"),
    ("replace", "missing.png", "missing.png: no such file"),
    ("replace", "clip.txt", "cannot be decoded as a picture"),
    ("cutout", None, "alpha does not fit a video"),
])
def test_a_bad_view_or_background_is_refused(tmp_path, view, background,
                                             message):
    clip = write_clip(tmp_path / "clip.avi", frames=1)
    (tmp_path / "clip.txt").write_text("neither a picture nor a video")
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

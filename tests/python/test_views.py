"""segment_frame and Segmenter(view=...): every view of the velmora command
as a composited BGR frame, on a photo in which the shipped model finds a
person (so that a channel swap or a mask that is ignored shows): the mask
views carry the mask in red, overlay tints only the person, blur keeps the
person sharp and changes the background, replace puts the person over the
picture."""

import pathlib

import cv2
import numpy as np
import pytest

import velmora

from conftest import ships_skin_tone_network

PHOTO = pathlib.Path("/usr/share/doc/opencv-doc/examples/data/messi5.jpg")
BACKGROUND = (30, 200, 10)  # BGR


@pytest.fixture(scope="module")
def photo():
    frame = cv2.imread(str(PHOTO))
    if frame is None:
        pytest.skip("no %s" % PHOTO)
    if ships_skin_tone_network():
        pytest.skip("the bundle ships the skin-tone network, no person model")
    return frame


@pytest.fixture(scope="module")
def mask(photo):
    with velmora.Segmenter() as seg:
        found = seg.segment(photo)
    # The person is found: the mask is neither empty nor everything.
    assert found.min() == 0 and found.max() >= 250
    assert 0.01 < (found > 127).mean() < 0.5
    return found


@pytest.fixture(scope="module")
def background(tmp_path_factory, photo):
    path = tmp_path_factory.mktemp("views") / "background.png"
    cv2.imwrite(str(path), np.full(photo.shape, BACKGROUND, np.uint8))
    return path


def mean_difference(a, b, where):
    return np.abs(a.astype(int) - b.astype(int))[where].mean()


@pytest.mark.parametrize("view", ["mask", "output"])
def test_the_mask_views_carry_the_mask_in_red(photo, mask, view):
    frame = velmora.segment_frame(photo, view=view)
    assert frame.shape == photo.shape and frame.dtype == np.uint8
    np.testing.assert_array_equal(frame[..., 2], mask)
    assert not frame[..., :2].any(), "blue and green hold nothing"


def test_the_composited_views_change_only_what_they_should(photo, mask,
                                                           background):
    person = mask > 245
    rest = mask < 10
    assert person.sum() > 1000 and rest.sum() > 1000
    with velmora.Segmenter(view="overlay") as seg:
        overlay = seg.segment_frame(photo)
    assert mean_difference(overlay, photo, rest) < 2
    assert mean_difference(overlay, photo, person) > 10

    blur = velmora.segment_frame(photo, view="blur")
    assert mean_difference(blur, photo, person) < 3
    assert mean_difference(blur, photo, rest) > 5
    # Blurred: less fine detail behind the person than in the photo.
    detail = lambda image: np.abs(cv2.Laplacian(
        cv2.cvtColor(image, cv2.COLOR_BGR2GRAY), cv2.CV_32F))[rest].mean()
    assert detail(blur) < 0.5 * detail(photo)

    replace = velmora.segment_frame(photo, view="replace",
                                    background=background)
    assert mean_difference(replace, photo, person) < 3
    assert mean_difference(replace, np.full_like(photo, BACKGROUND),
                           rest) < 3


def test_a_segmenter_streams_the_same_composites_in_order(photo):
    frames = [photo, cv2.flip(photo, 1), photo[:, ::-1, :].copy()]
    with velmora.Segmenter(view="blur") as seg:
        one_by_one = [seg.segment_frame(frame) for frame in frames]
        streamed = list(seg.stream_frames(frames))
        with pytest.raises(ValueError, match="segment_frame"):
            seg.segment(photo)
    assert len(streamed) == 3
    for a, b in zip(one_by_one, streamed):
        np.testing.assert_array_equal(a, b)
    assert not np.array_equal(streamed[0], streamed[1])


@pytest.mark.parametrize("arguments, message", [
    ({"view": "sepia"}, "view is one of"),
    ({"view": "replace"}, "background picture goes with the replace view"),
    ({"view": "blur", "background": "x.png"}, "only there"),
    ({"model": "wide"}, "model is"),
])
def test_bad_controls_are_refused(photo, arguments, message):
    with pytest.raises(ValueError, match=message):
        velmora.segment_frame(photo, **arguments)

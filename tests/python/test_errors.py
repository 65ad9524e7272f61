"""Bad frames and bad arguments raise TypeError or ValueError with what is
wrong; bundles whose pipeline cannot run raise RuntimeError with the reason
(the segmenter's log line where it writes one) instead of hanging."""

import os
import time

import numpy as np
import pytest

import velmora

from conftest import (LIBRARY_BUNDLE, SILENT_GRAPH, copy_library_bundle,
                      native_threads, numbered_frame, write_graph)

BAD_FRAMES = {
    "list": ([[[0, 0, 0]]], TypeError, "NumPy array"),
    "none": (None, TypeError, "NumPy array"),
    "bytes": (b"\0" * 12, TypeError, "NumPy array"),
    "float": (np.zeros((4, 4, 3), np.float32), TypeError, "uint8"),
    "int16": (np.zeros((4, 4, 3), np.int16), TypeError, "uint8"),
    "bool": (np.zeros((4, 4, 3), bool), TypeError, "uint8"),
    "gray": (np.zeros((4, 4), np.uint8), ValueError, r"shape \(4, 4\)"),
    "rank-4": (np.zeros((1, 4, 4, 3), np.uint8), ValueError, "shape"),
    "2-channels": (np.zeros((4, 4, 2), np.uint8), ValueError, "not 2"),
    "5-channels": (np.zeros((4, 4, 5), np.uint8), ValueError, "not 5"),
    "no-rows": (np.zeros((0, 4, 3), np.uint8), ValueError, "empty"),
    "no-columns": (np.zeros((4, 0, 4), np.uint8), ValueError, "empty"),
    "too-wide": (np.zeros((1, 16385, 3), np.uint8), ValueError, "16384"),
}


@pytest.fixture
def seg():
    with velmora.Segmenter("square") as segmenter:
        yield segmenter


@pytest.mark.parametrize("frame, error, message", BAD_FRAMES.values(),
                         ids=BAD_FRAMES.keys())
def test_a_bad_frame_raises_and_the_segmenter_goes_on(seg, frame, error,
                                                      message):
    with pytest.raises(error, match=message):
        seg.segment(frame)
    with pytest.raises(error, match=message):
        list(seg.stream([frame]))
    assert seg.segment(numbered_frame(0, 64, 48)).shape == (48, 64)


def test_an_auto_segmenter_checks_its_first_frame():
    with velmora.Segmenter() as lazy:
        with pytest.raises(TypeError):
            lazy.segment("frame.png")
        assert lazy.model == "auto"


@pytest.mark.parametrize("arguments, message", [
    (dict(model="huge"), "model is"),
    (dict(model=None), "model is"),
    (dict(bundle="/no/such/folder"), "no such folder"),
    (dict(bundle=__file__), "no such folder"),
    (dict(timeout=0), "timeout"),
])
def test_bad_arguments_raise_value_error(arguments, message):
    with pytest.raises(ValueError, match=message):
        velmora.Segmenter(**dict(dict(model="square"), **arguments))


def test_stream_needs_an_iterable(seg):
    with pytest.raises(TypeError):
        seg.stream(42)


def broken_bundles(tmp_path):
    """name -> (bundle folder, model, what the error says)."""
    no_models = copy_library_bundle(tmp_path / "no_models", models=())
    damaged = copy_library_bundle(tmp_path / "damaged", models=())
    (damaged / "velmora.tflite").write_bytes(b"TFL3 but not a model" * 10)
    square_only = copy_library_bundle(tmp_path / "square_only",
                                      models=("velmora.tflite",))
    no_graph = tmp_path / "no_graph"
    no_graph.mkdir()
    garbage = tmp_path / "garbage"
    garbage.mkdir()
    (garbage / "velmora_gpu.binarypb").write_bytes(b"\xff\xfe not a graph")
    unknown_stage = write_graph(tmp_path / "unknown_stage", """
        input_stream: "input_video"
        node {
          calculator: "NoSuchCalculator"
          input_stream: "input_video"
          output_stream: "output_video"
        }""")
    # The graph picks the landscape model itself, so it is not checked
    # before the start: the model stage fails once the run is under way.
    own_selection = write_graph(tmp_path / "own_selection", """
        input_stream: "input_video"
        node {
          calculator: "ConstantSidePacketCalculator"
          output_side_packet: "PACKET:mine"
          options {
            [kit.ConstantSidePacketCalculatorOptions.ext] {
              packet { int_value: 1 }
            }
          }
        }
        node {
          calculator: "VelmoraGpu"
          input_stream: "IMAGE:input_video"
          input_side_packet: "MODEL_SELECTION:mine"
          output_stream: "SEGMENTATION_MASK:output_video"
        }""")
    # What is not a regular file, where a model file or the graph resource
    # should be: refused at once (a FIFO without a writer would block a
    # plain open for ever).
    fifo_model = copy_library_bundle(tmp_path / "fifo_model", models=())
    os.mkfifo(fifo_model / "velmora.tflite")
    directory_model = copy_library_bundle(tmp_path / "directory_model",
                                          models=())
    (directory_model / "velmora.tflite").mkdir()
    fifo_graph = copy_library_bundle(tmp_path / "fifo_graph")
    (fifo_graph / "velmora_gpu.binarypb").unlink()
    os.mkfifo(fifo_graph / "velmora_gpu.binarypb")
    return {
        "fifo-model": (fifo_model, "square",
                       "velmora.tflite' is a FIFO, not a regular file"),
        "directory-model": (directory_model, "square",
                            "velmora.tflite' is a directory, not a regular "
                            "file"),
        "fifo-graph-resource": (fifo_graph, "square",
                                "velmora_gpu.binarypb' is a FIFO, not a "
                                "regular file"),
        "no-models": (no_models, "square", "velmora.tflite: not found"),
        "damaged-model": (damaged, "square", "velmora.tflite"),
        "no-landscape-model": (square_only, "landscape",
                               "velmora_landscape.tflite: not found"),
        "no-graph-resource": (no_graph, "square",
                              "velmora_gpu.binarypb': No such file"),
        "garbage-graph": (garbage, "square", "Failed to start graph"),
        "unknown-stage": (unknown_stage, "square",
                          "Failed to start graph: .*NoSuchCalculator"),
        "model-fails-after-start": (own_selection, "square",
                                    "stopped: .*Failed to load TfLite model"),
    }


def test_bundles_whose_pipeline_cannot_run_raise_runtime_error(tmp_path):
    threads = native_threads()
    for name, (bundle, model, message) in broken_bundles(tmp_path).items():
        began = time.monotonic()
        with pytest.raises(RuntimeError, match=message):
            with velmora.Segmenter(model, bundle, timeout=20) as seg:
                seg.segment(numbered_frame(0, 64, 48))
        assert time.monotonic() - began < 10, name
        assert native_threads() == threads, name


def test_a_pipeline_that_stops_delivering_raises_after_the_timeout(tmp_path):
    silent = write_graph(tmp_path / "silent", SILENT_GRAPH)
    with velmora.Segmenter("square", silent, timeout=0.5) as seg:
        began = time.monotonic()
        with pytest.raises(RuntimeError,
                           match="stopped delivering: a graph resource must "
                                 "put exactly one frame on \"output_video\""):
            seg.segment(numbered_frame(0))
        assert 0.4 < time.monotonic() - began < 5
        with pytest.raises(RuntimeError, match="stopped delivering"):
            seg.segment(numbered_frame(1))
        with pytest.raises(RuntimeError, match="stopped delivering"):
            list(seg.stream([numbered_frame(2)]))


def test_one_process_reads_models_from_one_bundle_at_a_time(tmp_path):
    other = copy_library_bundle(tmp_path / "other")
    with velmora.Segmenter("square"):
        with pytest.raises(RuntimeError, match="one bundle of models per process"):
            velmora.Segmenter("square", other)
        # The library's own bundle named by its folder is the same bundle.
        with velmora.Segmenter("square", LIBRARY_BUNDLE) as same:
            same.segment(numbered_frame(0))
    with velmora.Segmenter("square", other) as seg:
        assert seg.segment(numbered_frame(0, 64, 48)).shape == (48, 64)

"""ONNX Runtime on the ONNX form of a shipped model, beside the C++ peers of
tflite_shipped_threads_bench, in the same units: ms per frame, GFLOPS and
the share of the single-core FMA peak, at 1, 2 and 4 threads.

    onnxruntime_peer.py PREFIX MFLOP PEAK_GFLOPS [THREADS...]

PREFIX.onnx, PREFIX.input.f32 and PREFIX.output.f32 come from
tflite_write_onnx; MFLOP is the model's work per frame (the C++ benchmark's
count) and PEAK_GFLOPS the single-core peak measured in the same run. Prints
one line per thread count, with the largest difference of the output from
the GPU delegate's.
"""
import sys
import time

import numpy as np
import onnxruntime as ort


def main():
    prefix, mflop, peak = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
    threads = [int(t) for t in sys.argv[4:]] or [1, 2, 4]
    x = np.fromfile(prefix + ".input.f32", dtype=np.float32)
    want = np.fromfile(prefix + ".output.f32", dtype=np.float32)
    for n in threads:
        options = ort.SessionOptions()
        options.intra_op_num_threads = n
        options.inter_op_num_threads = 1
        options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        session = ort.InferenceSession(prefix + ".onnx", options,
                                       providers=["CPUExecutionProvider"])
        shape = session.get_inputs()[0].shape
        feed = {"input": x.reshape(shape)}
        out = session.run(None, feed)[0]
        for _ in range(10):
            session.run(None, feed)
        frames, start = 0, time.perf_counter()
        while time.perf_counter() - start < 1.0:
            session.run(None, feed)
            frames += 1
        seconds = time.perf_counter() - start
        gflops = mflop * 1e-3 * frames / seconds
        print("onnxruntime %s threads:%d ms_per_frame=%.3f GFLOPS=%.1f "
              "peak_share=%.3f max_abs_diff=%.3g" %
              (prefix.rsplit("/", 1)[-1], n, seconds * 1e3 / frames, gflops,
               gflops / peak, float(np.abs(out.ravel() - want).max())))


if __name__ == "__main__":
    main()

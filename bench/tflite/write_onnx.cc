// Writes a .tflite model's network as ONNX, with the benchmark input and
// the GPU delegate's output for it, for runtimes the benchmarks reach from
// Python (bench/tflite/onnxruntime_peer.py); prints the model's MFLOP per
// frame as the last field of its line:
//   tflite_write_onnx MODEL.tflite OUT_PREFIX
// writes OUT_PREFIX.onnx, OUT_PREFIX.input.f32 (NCHW) and
// OUT_PREFIX.output.f32 (NCHW), raw little-endian floats.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/tflite/graph_network.h"
#include "bench/tflite/interpreter_run.h"
#include "bench/tflite/model_flops.h"
#include "bench/tflite/onnx_writer.h"
#include "bench/tflite/peer_input.h"

namespace {

bool Write(const std::string& path, const void* data, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), std::streamsize(bytes));
  return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora::bench;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODEL.tflite OUT_PREFIX\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  TFLGpuDelegateOptions options = TFLGpuDelegateOptionsDefault();
  options.allow_precision_loss = true;
  auto run = InterpreterRun::Create(bytes.str(), options);
  if (!run.ok()) {
    std::fprintf(stderr, "%s\n", run.status().ToString().c_str());
    return 1;
  }
  auto net = NetworkFromGraph((*run)->interpreter().graph());
  if (!net.ok()) {
    std::fprintf(stderr, "%s\n", net.status().ToString().c_str());
    return 1;
  }
  auto onnx = WriteOnnxModel(*net);
  if (!onnx.ok()) {
    std::fprintf(stderr, "%s\n", onnx.status().ToString().c_str());
    return 1;
  }
  const auto& s_in = net->shapes[net->input];
  const std::vector<float> peer_input = PeerInput(s_in[1], s_in[2], s_in[3]);
  std::copy(peer_input.begin(), peer_input.end(), (*run)->input());
  if (!(*run)->Invoke().ok()) return 1;
  const auto& s_out = net->shapes[net->output];
  const std::vector<float> input =
      NhwcToNchw((*run)->input(), s_in[1], s_in[2], s_in[3]);
  const std::vector<float> output =
      NhwcToNchw((*run)->output(), s_out[1], s_out[2], s_out[3]);
  const std::string prefix = argv[2];
  if (!Write(prefix + ".onnx", onnx->data(), onnx->size()) ||
      !Write(prefix + ".input.f32", input.data(), input.size() * 4) ||
      !Write(prefix + ".output.f32", output.data(), output.size() * 4)) {
    std::fprintf(stderr, "cannot write %s.*\n", prefix.c_str());
    return 1;
  }
  // The last field is the model's MFLOP per frame, for the Python peers.
  std::printf("%s.onnx: %zu layers, input 1x%dx%dx%d, MFLOP %.3f\n",
              prefix.c_str(), net->layers.size(), s_in[3], s_in[1], s_in[2],
              ModelFlops((*run)->interpreter().graph()) * 1e-6);
  return 0;
}

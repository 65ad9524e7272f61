// Writes the seed corpus of the model fuzzers into a folder: the skin-tone
// network at small sizes, the inference stages' test models and every
// single-operator model of the runtime's operator table, one file each.
// Usage: write_model_seeds DIR
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/calculators/inference_test_models.h"
#include "tests/tflite/op_cases.h"
#include "tflite/testing/skin_tone_model.h"

namespace {

bool Write(const std::string& dir, const std::string& name,
           const std::string& bytes) {
  std::ofstream out(dir + "/" + name + ".tflite", std::ios::binary);
  out << bytes;
  return out.good();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  for (auto [width, height] : {std::pair{8, 8}, {16, 16}, {32, 24}, {2, 2}}) {
    ok &= Write(
        dir,
        "skin_tone_" + std::to_string(width) + "x" + std::to_string(height),
        tflite::testing::BuildSkinToneModel(width, height));
  }
  ok &= Write(dir, "two_output_conv_3", kit::testing::TwoOutputConvModel(3));
  ok &= Write(dir, "two_output_conv_4", kit::testing::TwoOutputConvModel(4));
  ok &= Write(dir, "custom_ops", kit::testing::CustomOpsModel());
  ok &= Write(dir, "quantized_input", kit::testing::QuantizedInputModel());
  ok &= Write(dir, "five_dimensional_output",
              kit::testing::FiveDimensionalOutputModel());
  ok &= Write(dir, "tiny", kit::testing::TinyModel());
  for (const tflite::testing::OpCase& c : tflite::testing::OpCases()) {
    ok &= Write(dir, "op_" + c.name, c.model);
  }
  return ok ? 0 : 1;
}

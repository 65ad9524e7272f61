// make_skin_tone_model: writes the hand-designed skin-tone network
// (tflite/testing/skin_tone_model.h) as a model file.
//
//   make_skin_tone_model WIDTH HEIGHT OUTPUT.tflite
//
// The bundle ships it when no trained model is present, and tests use it as
// a model whose output follows the picture.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "tflite/testing/skin_tone_model.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: make_skin_tone_model WIDTH HEIGHT OUTPUT.tflite\n";
    return 2;
  }
  const int width = std::atoi(argv[1]);
  const int height = std::atoi(argv[2]);
  if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0 ||
      width > 4096 || height > 4096) {
    std::cerr << "make_skin_tone_model: width and height must be even, 2 to "
                 "4096\n";
    return 2;
  }
  const std::string bytes = tflite::testing::BuildSkinToneModel(width, height);
  std::ofstream output(argv[3], std::ios::binary | std::ios::trunc);
  output.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!output.flush()) {
    std::cerr << argv[3] << ": cannot be written\n";
    return 1;
  }
  return 0;
}

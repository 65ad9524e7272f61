// A table of small single-operator models, written with the model builder,
// whose expected outputs were computed by hand. They pin the arithmetic,
// padding, activations and layouts of the operators the third-party files do
// not cover, and of the edge cases of those they do. The reference-kernel
// test runs every case; the delegate test runs the same table to show that
// both paths agree.
//
// Cases marked gpu_only use one of the GPU-only custom operators: the
// reference path accepts the model but refuses to invoke it; their expected
// outputs are for a delegate.
#ifndef VELMORA_TESTS_TFLITE_OP_CASES_H_
#define VELMORA_TESTS_TFLITE_OP_CASES_H_

#include <string>
#include <vector>

namespace tflite::testing {

struct OpCase {
  std::string name;
  std::string model;                        // .tflite bytes
  std::vector<std::vector<float>> inputs;   // one per graph input, in order
  std::vector<std::vector<float>> outputs;  // one per graph output, in order
  std::vector<std::vector<int>> output_shapes;
  float tolerance = 0.0f;  // absolute; 0 means exact
  bool gpu_only = false;
};

// Built once; safe to read from any thread afterwards.
const std::vector<OpCase>& OpCases();

}  // namespace tflite::testing

#endif  // VELMORA_TESTS_TFLITE_OP_CASES_H_

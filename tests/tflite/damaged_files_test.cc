// Damaged and hostile model files: truncated at many lengths, bytes flipped,
// indices and offsets out of range, sizes that overflow, trailing bytes.
// Each gives no model (or a refused interpreter) with a clear reason, or, if
// the damage happens to leave a valid model, one that builds and runs; never
// a crash or a read outside the bytes (these tests run under
// AddressSanitizer).
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/tflite/test_util.h"
#include "tflite/testing/model_builder.h"

namespace tflite::testing {
namespace {

using ::testing::HasSubstr;

// A heap copy of exactly `size` bytes, so that AddressSanitizer flags any
// read past the end.
std::unique_ptr<char[]> ExactCopy(const std::string& bytes, size_t size) {
  // Storage from new char[] is aligned for ordinary objects of its size, which the loader needs,
  // as it refuses data that is not 4-byte aligned. A size of zero still gets one byte, so the
  // empty case has real storage behind it. `size` must not exceed bytes.size(), because memcpy
  // reads that many bytes from the string.
  std::unique_ptr<char[]> copy(new char[size > 0 ? size : 1]);
  std::memcpy(copy.get(), bytes.data(), size);
  return copy;
}

// Verifies, builds, allocates and runs whatever the bytes give; returns
// true when a model was accepted. Refusals must carry a reason.
bool LoadAndRunIfValid(const char* data, size_t size) {
  // The model and the interpreter are locals here, so both are gone before the caller's buffer is;
  // the buffer has to live only as long as this call.
  absl::StatusOr<std::unique_ptr<FlatBufferModel>> model =
      FlatBufferModel::VerifyAndBuildFromBuffer(data, size);
  if (!model.ok()) {
    EXPECT_FALSE(model.status().message().empty());
    return false;
  }
  absl::StatusOr<std::unique_ptr<Interpreter>> interpreter =
      BuildReferenceInterpreter(**model);
  // A refusal at this later stage still returns true: the result tells whether the bytes passed as
  // a model, not whether the model could run.
  if (!interpreter.ok()) {
    EXPECT_FALSE(interpreter.status().message().empty());
    return true;
  }
  // Summed before TryAllocateTensors, so that a graph over the limit of 64 MiB is dropped without
  // its tensors being allocated.
  size_t bytes = 0;
  for (size_t i = 0; i < (*interpreter)->tensors_size(); ++i) {
    bytes += (*interpreter)->tensor(static_cast<int>(i))->bytes;
  }
  // Damage can describe legitimately huge work; only small graphs run here.
  if (bytes > (size_t{64} << 20)) return true;
  // Either call may fail on a damaged model, and both outcomes are fine. What is tested is that
  // they return at all, without a read or write out of bounds.
  if ((*interpreter)->TryAllocateTensors().ok()) {
    (*interpreter)->TryInvoke().IgnoreError();
  }
  return true;
}

class DamagedFilesTest : public ::testing::Test {
 protected:
  // An empty string means that there is no directory of models. Callers test for it and then drop
  // the file or skip the test, so the suite also passes on a machine without them.
  std::string ThirdParty(const std::string& file) {
    const std::string dir = ThirdPartyDir();
    return dir.empty() ? std::string() : ReadFile(dir + "/" + file);
  }
};

// Tries every length from 0 up to one byte less than the whole file, so a file of n bytes gives n
// loads. The full length is left out because it is valid.
TEST_F(DamagedFilesTest, EveryTruncationOfTheSmallModelsIsRefused) {
  ModelBuilder builder;
  const int x = builder.AddInput({1, 2, 2, 1});
  const int w = builder.AddConstant({1, 1, 1, 1}, {2});
  const int y = builder.AddTensor({1, 2, 2, 1});
  builder.AddOutput(y);
  // The -1 in the third input slot marks the bias as absent, which is allowed for an operator's
  // input.
  builder.AddOperator(BuiltinOperator_CONV_2D, {x, w, -1}, {y}, Conv2DParams{});
  // The built model is in the list from the start, so the loops have work even without third-party
  // files and this test needs no skip.
  std::vector<std::string> files = {builder.Build()};
  for (const char* name :
       {"add.bin", "multi_add.bin", "test_model_redux_precision.bin",
        "hello_world_float.tflite"}) {
    std::string bytes = ThirdParty(name);
    if (!bytes.empty()) files.push_back(std::move(bytes));
  }
  for (const std::string& file : files) {
    for (size_t size = 0; size < file.size(); ++size) {
      std::unique_ptr<char[]> copy = ExactCopy(file, size);
      absl::StatusOr<std::unique_ptr<FlatBufferModel>> model =
          FlatBufferModel::VerifyAndBuildFromBuffer(copy.get(), size);
      // An accepted cut ends the test here, since the status of an accepted model has no refusal
      // code to check. A wrong code below is recorded and the loop goes on.
      ASSERT_FALSE(model.ok())
          << "truncated to " << size << " of " << file.size() << " bytes";
      EXPECT_EQ(model.status().code(), absl::StatusCode::kInvalidArgument);
    }
  }
}

TEST_F(DamagedFilesTest, TruncatedLargeModelsAreRefusedUntilTheArchive) {
  const std::string file = ThirdParty("deeplabv3.tflite");
  if (file.empty()) GTEST_SKIP() << "no third-party models";
  // Cuts spread over the file, densest near the start where the tables are.
  std::vector<size_t> sizes;
  // Gives 111 lengths: 0, 37, 74 and so on up to 4070. They are not compared with the file's size,
  // so the file must hold at least 4070 bytes for ExactCopy.
  for (size_t s = 0; s < 4096; s += 37) sizes.push_back(s);
  // The body runs only for a file longer than 4096 bytes, so the step is at least 4097 / 97 = 42
  // and cannot be zero, which would make the loop endless.
  for (size_t s = 4096; s < file.size(); s += file.size() / 97) {
    sizes.push_back(s);
  }
  size_t refused = 0;
  for (size_t size : sizes) {
    std::unique_ptr<char[]> copy = ExactCopy(file, size);
    // Counts only refusals by the verifier; a cut that verifies but gives no interpreter counts as
    // accepted. The check below allows two accepted cuts, and with at least 111 sizes its
    // subtraction cannot wrap below zero.
    refused += LoadAndRunIfValid(copy.get(), size) ? 0 : 1;
  }
  // Only cuts inside the trailing metadata archive can leave a valid model.
  EXPECT_GE(refused, sizes.size() - 2);
}

TEST_F(DamagedFilesTest, FlippedBytesNeverCrash) {
  std::vector<std::string> files;
  for (const char* name :
       {"add.bin", "multi_add.bin", "test_model_redux_precision.bin",
        "hello_world_float.tflite"}) {
    std::string bytes = ThirdParty(name);
    if (!bytes.empty()) files.push_back(std::move(bytes));
  }
  if (files.empty()) GTEST_SKIP() << "no third-party models";
  size_t accepted = 0, total = 0;
  for (const std::string& file : files) {
    for (size_t i = 0; i < file.size(); ++i) {
      // The masks flip the lowest bit, the highest bit and all bits: a byte of 0x03 becomes 0x02,
      // 0x83 and 0xFC. None of them is zero, so each copy really differs from the file.
      for (uint8_t mask : {0x01, 0x80, 0xFF}) {
        // A fresh copy for each flip keeps the damage to a single byte; reusing one copy would
        // pile the flips up.
        std::unique_ptr<char[]> copy = ExactCopy(file, file.size());
        copy[i] = static_cast<char>(copy[i] ^ mask);
        accepted += LoadAndRunIfValid(copy.get(), file.size()) ? 1 : 0;
        ++total;
      }
    }
  }
  // Flips inside weights and names leave valid files; flips in the
  // structure must be caught.
  EXPECT_GT(accepted, 0u);
  // With three loads for each byte, equality would mean that no flip was refused, so the verifier
  // would have caught nothing.
  EXPECT_LT(accepted, total);
}

TEST_F(DamagedFilesTest, RandomlyGarbledImageModelsNeverCrash) {
  const std::string file =
      ThirdParty("mobilenet_v1_0.25_224_1_default_1.tflite");
  if (file.empty()) GTEST_SKIP() << "no third-party models";
  // The seed is fixed and the C++ standard defines the output of mt19937, so a failing round can
  // be repeated by running the test again.
  std::mt19937 random(5);
  for (int round = 0; round < 60; ++round) {
    std::string garbled = file;
    // The tables sit in the first and last few KiB around the weights.
    const int flips = 1 + round % 8;
    for (int f = 0; f < flips; ++f) {
      // About half of the changes go to the first 8192 bytes, where a uniform choice over a large
      // file would seldom land. The min below keeps the position inside a file that is shorter
      // than that.
      const size_t region = random() % 2 ? 8192 : file.size();
      const size_t at = random() % std::min(region, file.size());
      // Keeps the low byte of the random number. It may equal the old byte, and two changes may
      // hit one position, so `flips` is an upper bound on the bytes that differ.
      garbled[at] = static_cast<char>(random());
    }
    std::unique_ptr<char[]> copy = ExactCopy(garbled, garbled.size());
    // The result is dropped because either verdict is right for random damage; the test fails only
    // on a crash, a sanitizer report or a refusal without a reason.
    LoadAndRunIfValid(copy.get(), garbled.size());
  }
}

TEST_F(DamagedFilesTest, TrailingBytesAfterTheModelAreAccepted) {
  std::string file = ThirdParty("add.bin");
  if (file.empty()) GTEST_SKIP() << "no third-party models";
  // The added bytes are nonzero, so they cannot pass for zero padding.
  file += std::string(1000, '\x5A');
  absl::StatusOr<LoadedModel> loaded = LoadModel(file);
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  absl::StatusOr<std::unique_ptr<Interpreter>> interpreter =
      BuildReferenceInterpreter(*loaded->model);
  ASSERT_TRUE(interpreter.ok()) << interpreter.status();
  ASSERT_TRUE((*interpreter)->TryAllocateTensors().ok());
  float* in = (*interpreter)->typed_input_tensor<float>(0);
  for (int i = 0; i < 8 * 8 * 3; ++i) in[i] = 2.0f;
  ASSERT_TRUE((*interpreter)->TryInvoke().ok());
  // The input holds 8 x 8 x 3 = 192 floats, so index 191 is the last element, where an input of
  // 2.0 must come out as 6.0.
  EXPECT_EQ((*interpreter)->typed_output_tensor<float>(0)[191], 6.0f);
}

// A weight stored after the FlatBuffer, at an absolute offset, as converters
// write files over 2 GiB.
TEST_F(DamagedFilesTest, WeightsAtAFileOffsetAreReadFromThere) {
  // Builds y = x * k, where the 8 bytes of k are only described by an offset. The caller has to
  // append the data itself, since the builder returns just the FlatBuffer.
  auto build = [](uint64_t offset) {
    ModelBuilder b;
    const int x = b.AddInput({2});
    TensorDescription c;
    c.shape = {2};
    c.buffer = b.AddOffsetBuffer(offset, 8);
    const int k = b.AddTensorDescription(c);
    const int y = b.AddTensor({2});
    b.AddOutput(y);
    b.AddOperator(BuiltinOperator_MUL, {x, k}, {y}, ArithmeticParams{});
    return b.Build();
  };
  // The offset depends on the size of the FlatBuffer, which is known only once it is built. So a
  // first build with a filler offset measures it and a second one carries the real offset; the
  // ASSERT_EQ below checks that the size did not change in between.
  const size_t flatbuffer_size = build(2).size();
  // Rounds up to a multiple of 16: a size of 500 gives 515 / 16 * 16 = 512, and 512 stays 512.
  const uint64_t offset = (flatbuffer_size + 15) / 16 * 16;
  std::string file = build(offset);
  ASSERT_EQ(file.size(), flatbuffer_size);
  // Pads up to the offset, so that the weights appended next begin exactly where the model says.
  file.resize(offset, '\0');
  const float weights[] = {3.0f, -0.5f};
  file.append(reinterpret_cast<const char*>(weights), sizeof weights);
  // More bytes follow the weights, so reading them from the end of the file instead of from the
  // offset would give wrong values.
  file.append(16, '\0');

  absl::StatusOr<LoadedModel> loaded = LoadModel(file);
  ASSERT_TRUE(loaded.ok()) << loaded.status();
  absl::StatusOr<std::unique_ptr<Interpreter>> interpreter =
      BuildReferenceInterpreter(*loaded->model);
  ASSERT_TRUE(interpreter.ok()) << interpreter.status();
  ASSERT_TRUE((*interpreter)->TryAllocateTensors().ok());
  float* in = (*interpreter)->typed_input_tensor<float>(0);
  in[0] = 2;
  in[1] = 4;
  ASSERT_TRUE((*interpreter)->TryInvoke().ok());
  const float* out = (*interpreter)->typed_output_tensor<float>(0);
  // 2 * 3.0 = 6 and 4 * -0.5 = -2. The two weights differ, so swapped or zero weights would show.
  EXPECT_EQ(out[0], 6.0f);
  EXPECT_EQ(out[1], -2.0f);

  // The same file cut before the weights: the offset now lies outside.
  std::unique_ptr<char[]> cut = ExactCopy(file, offset + 4);
  // The cut keeps 4 of the 8 weight bytes: the range starts inside the file and ends 4 bytes past
  // it. A check of the start alone would let it through.
  absl::StatusOr<std::unique_ptr<FlatBufferModel>> refused =
      FlatBufferModel::VerifyAndBuildFromBuffer(cut.get(), offset + 4);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(std::string(refused.status().message()),
              HasSubstr("lies outside the file"));
}

// One way to spoil a model: `build` fills an empty builder, `reason` must occur in the reported
// error, and `name` labels a failure.
struct HostileCase {
  std::string name;
  std::function<void(ModelBuilder&)> build;
  std::string reason;
};

// A one-operator model (RELU of a [2] input) for the cases to spoil.
void Relu(ModelBuilder& b, std::vector<int> inputs = {0},
          std::vector<int> outputs = {1}) {
  // On an empty builder the input becomes tensor 0 and the output tensor 1, which is what the
  // default operator indices refer to. Calling this after other tensors were added would make the
  // defaults point elsewhere.
  b.AddInput({2});
  b.AddOutput(b.AddTensor({2}));
  b.AddOperator(BuiltinOperator_RELU, std::move(inputs), std::move(outputs));
}

const std::vector<HostileCase>& HostileCases() {
  // Made on the first call and not deleted, so the returned reference stays valid until the
  // process ends, whatever the order of static destruction.
  static const auto* kCases = new std::vector<HostileCase>{
      {"schema version 2",
       [](ModelBuilder& b) {
         Relu(b);
         b.set_model_version(2);
       },
       "schema version 2"},
      {"operator input index past the tensors",
       [](ModelBuilder& b) { Relu(b, {99}); }, "refers to tensor 99"},
      {"operator input index below -1", [](ModelBuilder& b) { Relu(b, {-2}); },
       "refers to tensor -2"},
      {"operator output index -1 (absent outputs are not allowed)",
       [](ModelBuilder& b) { Relu(b, {0}, {-1}); }, "refers to tensor -1"},
      {"graph input index past the tensors",
       [](ModelBuilder& b) {
         Relu(b);
         b.SetInputs({7});
       },
       "graph input refers to tensor 7"},
      {"graph output index past the tensors",
       [](ModelBuilder& b) {
         Relu(b);
         // Tensor 1 is valid and 2 is the first index past the two tensors, so this catches a
         // bound that is off by one, and a check that looks only at the first entry.
         b.SetOutputs({1, 2});
       },
       "graph output refers to tensor 2"},
      {"operator code index past the codes",
       [](ModelBuilder& b) {
         Relu(b);
         b.SetOpcodeIndex(0, 5);
       },
       "uses operator code 5"},
      {"buffer index past the buffers",
       [](ModelBuilder& b) {
         // This case and those after it add a tensor but no operator, so the check has to cover
         // tensors that nothing uses.
         TensorDescription t;
         t.shape = {2};
         t.buffer = 42;
         b.AddTensorDescription(t);
       },
       "refers to buffer 42"},
      {"constant with too few bytes",
       [](ModelBuilder& b) {
         TensorDescription t;
         t.shape = {3};
         // Three 4-byte floats need 12 bytes and the buffer has 8, so reading the third would run
         // past it.
         t.buffer = b.AddBuffer(std::string(8, '\0'));
         b.AddTensorDescription(t);
       },
       "needs 12 bytes of data"},
      {"constant at an offset past the end of the file",
       [](ModelBuilder& b) {
         TensorDescription t;
         t.shape = {2};
         t.buffer = b.AddOffsetBuffer(1 << 20, 8);
         b.AddTensorDescription(t);
       },
       "lies outside the file"},
      {"constant whose offset plus size overflows",
       [](ModelBuilder& b) {
         TensorDescription t;
         t.shape = {2};
         // In 64 bits this offset plus 8 wraps round to 4, which would pass a plain test of offset
         // + size against the file size.
         t.buffer =
             b.AddOffsetBuffer(std::numeric_limits<uint64_t>::max() - 3, 8);
         b.AddTensorDescription(t);
       },
       "lies outside the file"},
      {"negative dimension",
       [](ModelBuilder& b) {
         b.AddTensor({2, -3});
       },
       "negative dimension"},
      {"dimensions whose product overflows",
       [](ModelBuilder& b) {
         // The product is 2^120, which wraps to 0 in 64 bits. Without an overflow check the tensor
         // would look empty instead of huge.
         b.AddTensor({1 << 30, 1 << 30, 1 << 30, 1 << 30});
       },
       "larger than 1 GiB"},
      {"one tensor over 1 GiB",
       [](ModelBuilder& b) {
         // 2^30 elements of 4 bytes make 4 GiB.
         b.AddTensor({1 << 15, 1 << 15});
       },
       "larger than 1 GiB"},
      {"tensors over 1 GiB together",
       [](ModelBuilder& b) {
         // Each tensor has 2^27 floats, which is 512 MiB and under the limit for one tensor.
         // Together they make 1.5 GiB, so only the check of the sum can refuse them.
         for (int i = 0; i < 3; ++i) b.AddTensor({1 << 14, 1 << 13});
       },
       "more than 1 GiB"},
      {"sparse tensor",
       [](ModelBuilder& b) {
         TensorDescription t;
         t.shape = {2};
         t.has_sparsity = true;
         b.AddTensorDescription(t);
       },
       "is sparse"},
      {"weights in an external file",
       [](ModelBuilder& b) {
         TensorDescription t;
         t.shape = {2};
         t.external_buffer = 1;
         b.AddTensorDescription(t);
       },
       "external file"},
      {"quantisation with fewer zero points than scales",
       [](ModelBuilder& b) {
         TensorDescription t;
         t.shape = {2};
         t.has_quantization = true;
         t.quantization.scale = {1, 2};
         t.quantization.zero_point = {0};
         b.AddTensorDescription(t);
       },
       "different number of zero points"},
      {"per-axis scales that do not match the dimension",
       [](ModelBuilder& b) {
         TensorDescription t;
         t.shape = {2, 3};
         t.has_quantization = true;
         // Two scales would fit dimension 0, but dimension 1 has 3 entries. The count has to be
         // compared with the dimension that is named.
         t.quantization.scale = {1, 2};
         t.quantization.zero_point = {0, 0};
         t.quantization.quantized_dimension = 1;
         b.AddTensorDescription(t);
       },
       "quantised dimension 1"},
      {"per-axis quantised dimension out of range",
       [](ModelBuilder& b) {
         TensorDescription t;
         t.shape = {2};
         t.has_quantization = true;
         t.quantization.scale = {1, 2};
         t.quantization.zero_point = {0, 0};
         // The shape has one dimension, so index 4 has to be refused before it is used to look up
         // a size.
         t.quantization.quantized_dimension = 4;
         b.AddTensorDescription(t);
       },
       "quantised dimension 4"},
      {"string constant",
       [](ModelBuilder& b) {
         TensorDescription t;
         t.shape = {2};
         t.type = TensorType::kString;
         t.buffer = b.AddBuffer("ab");
         b.AddTensorDescription(t);
       },
       "constant of type STRING"},
  };
  return *kCases;
}

TEST_F(DamagedFilesTest, HostileFieldsAreRefusedWithTheirReason) {
  for (const HostileCase& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    ModelBuilder builder;
    c.build(builder);
    const std::string file = builder.Build();
    std::unique_ptr<char[]> copy = ExactCopy(file, file.size());
    // BuildFromBuffer signals refusal by a null pointer alone and sends the reason to the
    // reporter, so this test covers the reporting path, while the others read a status.
    RecordingErrorReporter reporter;
    EXPECT_EQ(
        FlatBufferModel::BuildFromBuffer(copy.get(), file.size(), &reporter),
        nullptr);
    EXPECT_THAT(reporter.joined(), HasSubstr(c.reason));
  }
}

TEST_F(DamagedFilesTest, BytesThatAreNoModelAtAllAreRefused) {
  ModelBuilder builder;
  Relu(builder);
  const std::string valid = builder.Build();
  std::string wrong_identifier = valid;
  // A FlatBuffer starts with a 4-byte root offset, followed by the 4-byte file identifier, so
  // index 4 is the identifier's first letter.
  wrong_identifier[4] = 'X';
  std::string bad_root = valid;
  // The root offset is little-endian. With these two bytes it is at least 0x7F0000F0, over two
  // billion, while the identifier stays intact, so the refusal has to come from verifying the
  // structure.
  bad_root[0] = '\xF0';
  bad_root[3] = '\x7F';
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
  };
  // Seven bytes are one short of the root offset and identifier together. The text does begin with
  // TFL3, but at byte 0 instead of byte 4, so it has no identifier in the right place.
  const std::vector<Case> cases = {
      {"empty", "", "too short"},
      {"seven bytes", valid.substr(0, 7), "too short"},
      {"wrong identifier", wrong_identifier, "no \"TFL3\" identifier"},
      {"root offset past the end", bad_root, "does not verify"},
      {"text",
       std::string("TFL3 is not enough, this is just text.") +
           std::string(64, ' '),
       "identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Even the empty case passes a non-null pointer, so it is refused for its length; null data is
    // tried separately below.
    std::unique_ptr<char[]> copy = ExactCopy(c.bytes, c.bytes.size());
    absl::StatusOr<std::unique_ptr<FlatBufferModel>> model =
        FlatBufferModel::VerifyAndBuildFromBuffer(copy.get(), c.bytes.size());
    ASSERT_FALSE(model.ok());
    EXPECT_THAT(std::string(model.status().message()), HasSubstr(c.reason));
  }
  // Null data, unaligned data, and a size of 2 GiB are refused before any
  // byte is read.
  EXPECT_FALSE(FlatBufferModel::VerifyAndBuildFromBuffer(nullptr, 100).ok());
  // One spare byte lets the whole model start at an odd address, so alignment is the only thing
  // wrong with it.
  std::unique_ptr<char[]> shifted(new char[valid.size() + 1]);
  std::memcpy(shifted.get() + 1, valid.data(), valid.size());
  EXPECT_THAT(std::string(FlatBufferModel::VerifyAndBuildFromBuffer(
                              shifted.get() + 1, valid.size())
                              .status()
                              .message()),
              HasSubstr("not 4-byte aligned"));
  // One buffer serves both checks below: refused with a claimed size of 2^31, loaded with its true
  // size. The size alone makes the difference.
  std::unique_ptr<char[]> aligned = ExactCopy(valid, valid.size());
  EXPECT_THAT(std::string(FlatBufferModel::VerifyAndBuildFromBuffer(
                              aligned.get(), size_t{1} << 31)
                              .status()
                              .message()),
              HasSubstr("2 GiB"));
  // The intact bytes load.
  EXPECT_TRUE(
      FlatBufferModel::VerifyAndBuildFromBuffer(aligned.get(), valid.size())
          .ok());
}

}  // namespace
}  // namespace tflite::testing

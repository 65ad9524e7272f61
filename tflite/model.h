// A TFLite model file held in memory: FlatBufferModel is built over bytes the
// caller keeps alive (nothing is copied) and exists only if the bytes passed
// every check, so everything later reads a verified file.
//
// Checks made before a model exists: the size (at least 8 bytes, below
// 2^31), the FlatBuffers verifier over the whole byte range (bounded depth
// and table count, identifier "TFL3"), Model.version == 3, at least one
// subgraph, and for every subgraph: operator code indices, tensor indices
// (-1 only as an operator input), buffer indices, non-negative shapes whose
// element counts and byte sizes do not overflow, at most 1 GiB of tensor
// memory in all, constant data of exactly numel * element size bytes lying
// inside the byte range, quantisation tables of consistent sizes. Sparse
// tensors and external-file weights are refused. Bytes after the FlatBuffer
// (metadata archives) are accepted.
//
// The bytes must be at least 4-byte aligned (16 is best); unaligned data is
// refused.
//
// A FlatBufferModel is immutable and may be shared between threads; it must
// outlive every Interpreter built from it.
#ifndef VELMORA_TFLITE_MODEL_H_
#define VELMORA_TFLITE_MODEL_H_

#include <cstddef>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "tflite/error_reporter.h"

namespace tflite {

namespace schema {
struct Model;  // the generated FlatBuffers accessor of the root table
}  // namespace schema

class FlatBufferModel {
 public:
  // Null when the bytes are not a valid model; the reason goes to `reporter`
  // (DefaultErrorReporter() when null).
  static std::unique_ptr<FlatBufferModel> BuildFromBuffer(
      const char* data, size_t size, ErrorReporter* reporter = nullptr);
  // The same checks; the reason comes back as an InvalidArgument status.
  static absl::StatusOr<std::unique_ptr<FlatBufferModel>>
  VerifyAndBuildFromBuffer(const char* data, size_t size);
  // Reads a file into memory the model owns (16-byte aligned), through
  // velmora::ReadRegularFile (platform/file_reader.h): only a regular file
  // of at most 2^31 - 1 bytes is read, and anything else (a FIFO, a
  // directory, a device) is refused at once with that reader's status and
  // message ("model file '<path>' is a FIFO, not a regular file"). A file
  // that fails the checks gives InvalidArgument "<path>: <reason>".
  static std::unique_ptr<FlatBufferModel> BuildFromFile(
      const char* path, ErrorReporter* reporter = nullptr);
  static absl::StatusOr<std::unique_ptr<FlatBufferModel>>
  VerifyAndBuildFromFile(const std::string& path);

  ~FlatBufferModel();
  FlatBufferModel(const FlatBufferModel&) = delete;
  FlatBufferModel& operator=(const FlatBufferModel&) = delete;

  // The verified root table.
  const schema::Model* GetModel() const { return model_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  ErrorReporter* error_reporter() const { return reporter_; }
  // "" when the file has no description.
  std::string description() const;

 private:
  FlatBufferModel(const char* data, size_t size, const schema::Model* model,
                  ErrorReporter* reporter, std::unique_ptr<char[]> owned);

  const char* data_;
  size_t size_;
  const schema::Model* model_;
  ErrorReporter* reporter_;
  std::unique_ptr<char[]> owned_;  // set when the model read the file itself
};

}  // namespace tflite

#endif  // VELMORA_TFLITE_MODEL_H_

// Tensor: a typed, shaped block of numbers passed between the kit's stages
// (a model's inputs and outputs, say).
//
// Storage: one 64-byte aligned, zero-filled allocation with 16 readable bytes
// of slack after the last element (vector kernels may read up to 16 bytes
// past an array). Copies of a Tensor share that storage, and every view of
// every copy sees the same memory: nothing is ever copied between views.
//
// Views: GetCpuReadView / GetCpuWriteView stand for CPU access and
// GetGpuReadView / GetGpuWriteView for GPU access; on this platform both are
// the same memory. A view keeps the storage alive while it lives. Views take
// no lock: as for images, a tensor is written only by the stage that made it,
// before it is sent on, and only read afterwards.
#ifndef KIT_GPU_TENSOR_H_
#define KIT_GPU_TENSOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "absl/status/statusor.h"

namespace kit {

class Tensor {
 public:
  enum class ElementType { kNone, kFloat32, kInt32, kUInt8 };

  struct Shape {
    Shape() = default;
    Shape(std::initializer_list<int> dimensions) : dims(dimensions) {}
    explicit Shape(std::vector<int> dimensions) : dims(std::move(dimensions)) {}

    // The product of the dimensions (1 for rank 0), in 64 bits: -1 when a
    // dimension is negative, INT64_MAX when the product would overflow.
    std::int64_t num_elements() const;
    friend bool operator==(const Shape&, const Shape&) = default;

    std::vector<int> dims;
  };

  // Bytes of slack readable after the last element.
  static constexpr std::size_t kSlackBytes = 16;
  static constexpr std::size_t kAlignment = 64;
  // Largest storage a tensor may have.
  static constexpr std::int64_t kMaxBytes = std::int64_t{1} << 31;

  // Fails (InvalidArgument) for ElementType::kNone, a negative dimension or
  // storage above kMaxBytes; ResourceExhausted when memory cannot be had.
  static absl::StatusOr<Tensor> Create(ElementType element_type, Shape shape);

  // An empty tensor: no storage, kNone, rank 0.
  Tensor() = default;

  ElementType element_type() const { return element_type_; }
  const Shape& shape() const { return shape_; }
  // Bytes of the elements (slack excluded).
  std::size_t bytes() const { return bytes_; }
  static std::size_t ElementSize(ElementType element_type);

  template <bool kWritable>
  class View {
   public:
    using Byte =
        std::conditional_t<kWritable, std::uint8_t, const std::uint8_t>;

    // The elements as T, or null when T is not the tensor's element type (or
    // the tensor is empty).
    template <typename T>
    std::conditional_t<kWritable, T*, const T*> buffer() const {
      if (element_type_ != TypeOf<T>()) return nullptr;
      return reinterpret_cast<std::conditional_t<kWritable, T*, const T*>>(
          storage_.get());
    }
    Byte* data() const { return storage_.get(); }
    std::size_t bytes() const { return bytes_; }

   private:
    friend class Tensor;
    View(std::shared_ptr<std::uint8_t> storage, ElementType element_type,
         std::size_t bytes)
        : storage_(std::move(storage)),
          element_type_(element_type),
          bytes_(bytes) {}

    std::shared_ptr<std::uint8_t> storage_;
    ElementType element_type_;
    std::size_t bytes_;
  };

  using CpuReadView = View<false>;
  using CpuWriteView = View<true>;
  using GpuReadView = View<false>;
  using GpuWriteView = View<true>;

  CpuReadView GetCpuReadView() const {
    return {storage_, element_type_, bytes_};
  }
  CpuWriteView GetCpuWriteView() const {
    return {storage_, element_type_, bytes_};
  }
  GpuReadView GetGpuReadView() const {
    return {storage_, element_type_, bytes_};
  }
  GpuWriteView GetGpuWriteView() const {
    return {storage_, element_type_, bytes_};
  }

  template <typename T>
  static constexpr ElementType TypeOf() {
    if constexpr (std::is_same_v<T, float>) {
      return ElementType::kFloat32;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      return ElementType::kInt32;
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
      return ElementType::kUInt8;
    } else {
      return ElementType::kNone;
    }
  }

 private:
  friend class TensorPool;

  // The element bytes and the allocation size (elements, slack, rounded up
  // to the alignment) of such a tensor, or why it cannot exist.
  struct Layout {
    std::size_t bytes;
    std::size_t allocation;
  };
  static absl::StatusOr<Layout> LayoutOf(ElementType element_type,
                                         const Shape& shape);
  // A zero-filled, aligned block of `allocation` bytes.
  static absl::StatusOr<std::uint8_t*> AllocateZeroed(std::size_t allocation);

  Tensor(ElementType element_type, Shape shape, std::size_t bytes,
         std::shared_ptr<std::uint8_t> storage)
      : element_type_(element_type),
        shape_(std::move(shape)),
        bytes_(bytes),
        storage_(std::move(storage)) {}

  ElementType element_type_ = ElementType::kNone;
  Shape shape_;
  std::size_t bytes_ = 0;
  std::shared_ptr<std::uint8_t> storage_;
};

}  // namespace kit

#endif  // KIT_GPU_TENSOR_H_

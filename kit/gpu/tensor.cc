/*
 * Sizes and allocates tensor storage. Create has LayoutOf turn the element type and shape into
 * byte counts, has AllocateZeroed supply the block, and gives it to a shared_ptr that frees it
 * with the last tensor copy or view. Bad shapes and sizes are refused before any memory is
 * requested.
 */
#include "kit/gpu/tensor.h"

#include <cstdlib>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "platform/status_macros.h"

namespace kit {

std::int64_t Tensor::Shape::num_elements() const {
  for (int dim : dims) {
    if (dim < 0) return -1;
  }
  // Zeros are looked for before multiplying, so the division below never has a zero divisor and a
  // shape with a zero dimension counts 0 however large the others are.
  std::int64_t count = 1;
  for (int dim : dims) {
    if (dim == 0) return 0;
  }
  for (int dim : dims) {
    if (count > INT64_MAX / dim) return INT64_MAX;
    count *= dim;
  }
  return count;
}

std::size_t Tensor::ElementSize(ElementType element_type) {
  switch (element_type) {
    case ElementType::kFloat32:
    case ElementType::kInt32:
      return 4;
    case ElementType::kUInt8:
      return 1;
    case ElementType::kNone:
      return 0;
  }
  return 0;
}

absl::StatusOr<Tensor::Layout> Tensor::LayoutOf(ElementType element_type,
                                                const Shape& shape) {
  const std::size_t element_size = ElementSize(element_type);
  if (element_size == 0) {
    return absl::InvalidArgumentError("A tensor needs an element type");
  }
  const std::int64_t elements = shape.num_elements();
  if (elements < 0) {
    return absl::InvalidArgumentError("Negative tensor dimension");
  }
  // Dividing the limit avoids overflow in the multiplication below, and also rejects the INT64_MAX
  // that num_elements returns for an overflowing product.
  if (elements > kMaxBytes / static_cast<std::int64_t>(element_size)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Tensor larger than ", kMaxBytes, " bytes"));
  }
  const std::size_t bytes = static_cast<std::size_t>(elements) * element_size;
  // Rounds up to whole 64-byte units, as aligned_alloc expects of its size. 13 floats take 52
  // bytes, 68 with slack, so 128 are allocated; zero elements still get 64.
  return Layout{
      bytes, (bytes + kSlackBytes + kAlignment - 1) / kAlignment * kAlignment};
}

absl::StatusOr<std::uint8_t*> Tensor::AllocateZeroed(std::size_t allocation) {
  auto* memory =
      static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, allocation));
  if (memory == nullptr) {
    return absl::ResourceExhaustedError(
        absl::StrCat("Cannot allocate ", allocation, " bytes for a tensor"));
  }
  std::memset(memory, 0, allocation);
  return memory;
}

absl::StatusOr<Tensor> Tensor::Create(ElementType element_type, Shape shape) {
  VELMORA_ASSIGN_OR_RETURN(Layout layout, LayoutOf(element_type, shape));
  VELMORA_ASSIGN_OR_RETURN(std::uint8_t * memory,
                           AllocateZeroed(layout.allocation));
  std::shared_ptr<std::uint8_t> storage(memory,
                                        [](std::uint8_t* p) { std::free(p); });
  return Tensor(element_type, std::move(shape), layout.bytes,
                std::move(storage));
}

}  // namespace kit

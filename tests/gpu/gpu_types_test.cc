// GpuBuffer, Image, ImageFrame and Tensor: sharing without copies, lifetimes
// of shared memory, and the checks on sizes and shapes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "gtest/gtest.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/image.h"
#include "kit/gpu/image_frame.h"
#include "kit/gpu/image_opencv.h"
#include "kit/gpu/kernels/image_view.h"
#include "kit/gpu/tensor.h"
#include "kit/gpu/tensor_pool.h"
#include "platform/cf_holder.h"

namespace kit {
namespace {

// Follows blocks of memory through the handles, images, frames and tensors that wrap them. Sharing
// is shown by equal addresses, or by writing through one object and reading through another.
// Lifetimes are shown by dropping owners, often at the end of an inner block, and then touching
// the memory through the one that is left. Some tests also read exact retain counts, which works
// because this helper adopts the reference from the create call and so leaves the count at 1.
PixelBufferRef MakePixelBuffer(int width, int height, OSType format) {
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(width, height, format, nullptr, &buffer),
            kCVReturnSuccess);
  return PixelBufferRef::Adopting(buffer);
}

TEST(GpuBufferTest, SharesThePixelBuffer) {
  PixelBufferRef pixels = MakePixelBuffer(17, 5, kCVPixelFormatType_32BGRA);
  {
    GpuBuffer buffer(pixels.get());
    // The count is the test's own reference plus one for each handle: 2 here, 3 with the copy, and
    // back to 1 once both are gone.
    EXPECT_EQ(CVPixelBufferGetRetainCount(pixels.get()), 2u);
    GpuBuffer copy = buffer;
    EXPECT_EQ(CVPixelBufferGetRetainCount(pixels.get()), 3u);
    EXPECT_EQ(copy.GetCVPixelBufferRef(), pixels.get());
    EXPECT_TRUE(copy == buffer);
    EXPECT_EQ(buffer.width(), 17);
    EXPECT_EQ(buffer.height(), 5);
    EXPECT_EQ(buffer.format(), GpuBufferFormat::kBGRA32);
    EXPECT_EQ(static_cast<std::uint32_t>(buffer.format()), 0x42475241u);
    {
      GpuBufferWriteView write = buffer.GetWriteView();
      EXPECT_EQ(write.data(), CVPixelBufferGetBaseAddress(pixels.get()));
      // 17 pixels take 68 bytes, and the row is padded to 128.
      EXPECT_EQ(write.bytes_per_row(), 128u);
      write.row(4)[3] = 99;
      GpuBufferReadView read = copy.GetReadView();
      EXPECT_EQ(read.row(4)[3], 99);
    }
  }
  EXPECT_EQ(CVPixelBufferGetRetainCount(pixels.get()), 1u);
}

TEST(GpuBufferTest, ViewsHoldALockAndTheBuffer) {
  CVPixelBufferRef raw = nullptr;
  ASSERT_EQ(CVPixelBufferCreate(2, 2, kCVPixelFormatType_32BGRA, nullptr, &raw),
            kCVReturnSuccess);
  // The temporary handle dies at the end of this statement, so the view has to hold its own
  // reference. The view is on the heap so that the test can choose when it ends.
  auto view = std::make_unique<GpuBufferReadView>(GpuBuffer(raw).GetReadView());
  CVPixelBufferRelease(raw);  // The view's own reference keeps the buffer.
  EXPECT_EQ(CVPixelBufferGetRetainCount(raw), 1u);
  // One lock is held: one unlock succeeds (and is taken back at once).
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(raw, kCVPixelBufferLock_ReadOnly),
            kCVReturnSuccess);
  // With the view's one lock already undone, a second unlock has to fail. Together the two calls
  // show that exactly one lock was held.
  EXPECT_EQ(CVPixelBufferUnlockBaseAddress(raw, 0), kCVReturnUnbalancedUnlock);
  // Puts the view's lock back, so that the unlock in its destructor is balanced.
  CVPixelBufferLockBaseAddress(raw, kCVPixelBufferLock_ReadOnly);
  // Touches the pixels while the view is the only owner left, so memory freed too early would be
  // caught here.
  std::memset(const_cast<std::uint8_t*>(view->data()), 1, 16);
  view.reset();  // Unlocks and frees the buffer (checked by the sanitizers).
}

TEST(GpuBufferTest, EmptyHandle) {
  GpuBuffer empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.width(), 0);
  EXPECT_EQ(empty.format(), GpuBufferFormat::kUnknown);
  EXPECT_EQ(empty.GetCVPixelBufferRef(), nullptr);
  // An empty handle still gives a view, but one with null data, so callers have to check the
  // pointer and not the call.
  EXPECT_EQ(empty.GetReadView().data(), nullptr);
  // Wrapping a null reference gives the same empty handle as the default constructor.
  EXPECT_FALSE(GpuBuffer(static_cast<CVPixelBufferRef>(nullptr)));
}

TEST(ImageTest, GpuImageSharesItsMemoryWithItsCpuView) {
  PixelBufferRef pixels = MakePixelBuffer(9, 4, kCVPixelFormatType_32BGRA);
  // Declared outside the block so that it outlives the image it comes from.
  std::shared_ptr<ImageFrame> frame;
  {
    Image image(GpuBuffer(pixels.get()));
    EXPECT_TRUE(image.UsesGpu());
    EXPECT_EQ(image.width(), 9);
    EXPECT_EQ(image.height(), 4);
    EXPECT_EQ(image.format(), ImageFormat::kBGRA32);
    EXPECT_EQ(image.GetGpuBuffer().GetCVPixelBufferRef(), pixels.get());
    frame = image.GetImageFrameSharedPtr();
    ASSERT_NE(frame, nullptr);
  }
  EXPECT_EQ(frame->PixelData(), CVPixelBufferGetBaseAddress(pixels.get()));
  // The frame takes over the pixel buffer's row stride, without which rows after the first would
  // be read from the wrong place.
  EXPECT_EQ(frame->width_step(), CVPixelBufferGetBytesPerRow(pixels.get()));
  EXPECT_EQ(frame->format(), ImageFormat::kBGRA32);
  EXPECT_EQ(frame->number_of_channels(), 4);
  // The frame keeps the pixel buffer alive after everyone else lets go.
  void* const base = CVPixelBufferGetBaseAddress(pixels.get());
  // Drops the test's own reference, which leaves the frame as the owner.
  pixels.reset();
  EXPECT_EQ(frame->PixelData(), base);
  // Writes the last pixel byte: row 3, byte 9 * 4 - 1 = 35. Memory freed or sized wrongly would be
  // hit here.
  frame->MutablePixelData()[frame->width_step() * 3 + 35] = 5;
}

TEST(ImageTest, CpuImageSharesItsMemoryWithItsGpuView) {
  std::shared_ptr<ImageFrame> frame =
      *ImageFrame::Create(ImageFormat::kGray8, 70, 3);
  // The address is noted now because the test gives up its frame below, and later checks compare
  // against it.
  const std::uint8_t* const pixels = frame->PixelData();
  GpuBuffer gpu;
  {
    Image image(frame);
    // From here the image alone keeps the frame alive, until the GPU handle is taken from it.
    frame.reset();
    EXPECT_FALSE(image.UsesGpu());
    EXPECT_EQ(image.format(), ImageFormat::kGray8);
    EXPECT_EQ(image.GetImageFrameSharedPtr()->PixelData(), pixels);
    gpu = image.GetGpuBuffer();
  }
  ASSERT_TRUE(gpu);
  EXPECT_EQ(gpu.format(), GpuBufferFormat::kGray8);
  EXPECT_EQ(gpu.width(), 70);
  EXPECT_EQ(gpu.height(), 3);
  EXPECT_EQ(CVPixelBufferGetBaseAddress(gpu.GetCVPixelBufferRef()), pixels);
  // The 70 gray bytes of a row are padded to 128, and the pixel buffer has to use the frame's
  // stride.
  EXPECT_EQ(CVPixelBufferGetBytesPerRow(gpu.GetCVPixelBufferRef()), 128u);
  // The buffer keeps the frame's memory alive after the image is gone.
  gpu.GetWriteView().row(2)[69] = 3;
  EXPECT_EQ(gpu.GetReadView().row(2)[69], 3);
}

TEST(ImageTest, CpuViewsShareTheFrame) {
  std::shared_ptr<ImageFrame> frame =
      *ImageFrame::Create(ImageFormat::kBGRA32, 5, 3);
  cv::Mat mat = MatView(*frame);
  EXPECT_EQ(mat.type(), CV_8UC4);
  EXPECT_EQ(mat.cols, 5);
  EXPECT_EQ(mat.rows, 3);
  // OpenCV has to step by the frame's padded stride, not by the 20 bytes that five pixels take.
  EXPECT_EQ(mat.step[0], frame->width_step());
  mat.at<cv::Vec4b>(2, 4) = cv::Vec4b(1, 2, 3, 4);
  const BgraView view = MutableViewOf(*frame);
  // Row 2, byte 4 * 4 + 3 = 19 is the fourth channel of the last pixel, which was written as 4
  // through the matrix.
  EXPECT_EQ(view.row(2)[4 * 4 + 3], 4);
  EXPECT_EQ(ViewOf(*frame).data, frame->PixelData());
  EXPECT_EQ(OpenCvTypeOf(ImageFormat::kGrayFloat32), CV_32FC1);
  // A format without an OpenCV type gives -1, which is not a type a matrix can be made with.
  EXPECT_EQ(OpenCvTypeOf(ImageFormat::kUnknown), -1);
}

TEST(ImageTest, EmptyImage) {
  Image image;
  EXPECT_FALSE(image);
  EXPECT_FALSE(image.UsesGpu());
  EXPECT_FALSE(image.GetGpuBuffer());
  EXPECT_EQ(image.GetImageFrameSharedPtr(), nullptr);
  EXPECT_EQ(image.width(), 0);
}

TEST(ImageFrameTest, CreateAlignsRowsAndChecksArguments) {
  struct Case {
    ImageFormat format;
    int width;
    int height;
    bool ok;
    // Rows are rounded up to 64 bytes: 17 BGRA pixels take 68 and get 128, while 64 gray pixels
    // fit exactly and get nothing extra. Five pixels of 16 bytes take 80 and get 128. Refused
    // cases leave this at 0, and it is not read.
    std::size_t width_step;
  } cases[] = {
      {ImageFormat::kBGRA32, 17, 2, true, 128},
      {ImageFormat::kGray8, 64, 1, true, 64},
      {ImageFormat::kGrayFloat32, 3, 3, true, 64},
      {ImageFormat::kRGBAFloat128, 5, 1, true, 128},
      {ImageFormat::kBGRA32, 0, 2, false, 0},
      {ImageFormat::kBGRA32, 2, -1, false, 0},
      {ImageFormat::kBGRA32, 16385, 1, false, 0},
      {ImageFormat::kUnknown, 2, 2, false, 0},
      {static_cast<ImageFormat>(12345), 2, 2, false, 0},
  };
  for (const Case& c : cases) {
    absl::StatusOr<std::unique_ptr<ImageFrame>> frame =
        ImageFrame::Create(c.format, c.width, c.height);
    ASSERT_EQ(frame.ok(), c.ok) << c.width << "x" << c.height;
    // A refused case has no frame, so the loop must go on before the frame is dereferenced.
    if (!c.ok) {
      EXPECT_EQ(frame.status().code(), absl::StatusCode::kInvalidArgument);
      continue;
    }
    EXPECT_EQ((*frame)->width_step(), c.width_step);
    // With an aligned start and a stride that is a multiple of 64, every row begins on a 64 byte
    // boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>((*frame)->PixelData()) % 64, 0u);
    // The comparison covers whole strides, so the padding has to be zero as well as the pixels.
    const std::vector<std::uint8_t> zeros(c.width_step * c.height, 0);
    EXPECT_EQ(std::memcmp((*frame)->PixelData(), zeros.data(), zeros.size()),
              0);
  }
  // Four BGRA pixels need 16 bytes, so a stride of 15 is refused. The next call has a sufficient
  // stride, which leaves the null memory as its only fault.
  EXPECT_FALSE(ImageFrame::Wrap(ImageFormat::kBGRA32, 4, 1, 15,
                                std::make_shared<std::uint8_t>(0))
                   .ok());
  EXPECT_FALSE(ImageFrame::Wrap(ImageFormat::kBGRA32, 4, 1, 16, nullptr).ok());
}

TEST(TensorTest, CreateChecksShapes) {
  using Type = Tensor::ElementType;
  // A shape without dimensions is a scalar of one element, hence 4 bytes, and a zero dimension is
  // a valid empty tensor. 65536 x 65536 floats would need 2^34 bytes and is refused.
  struct Case {
    Type type;
    Tensor::Shape shape;
    bool ok;
    std::size_t bytes;
  } cases[] = {
      {Type::kFloat32, {1, 256, 256, 4}, true, 1048576},
      {Type::kFloat32, {1, 144, 256, 4}, true, 589824},
      {Type::kInt32, {3}, true, 12},
      {Type::kUInt8, {2, 3}, true, 6},
      {Type::kFloat32, {}, true, 4},
      {Type::kFloat32, {4, 0, 5}, true, 0},
      {Type::kNone, {1}, false, 0},
      {Type::kFloat32, {2, -1}, false, 0},
      {Type::kFloat32, {65536, 65536}, false, 0},
      {Type::kUInt8, {1 << 30, 1 << 30, 1 << 30, 0}, true, 0},
      {Type::kUInt8, {1 << 30, 1 << 30, 1 << 30}, false, 0},
  };
  for (const Case& c : cases) {
    absl::StatusOr<Tensor> tensor = Tensor::Create(c.type, c.shape);
    ASSERT_EQ(tensor.ok(), c.ok) << c.shape.dims.size();
    if (!c.ok) {
      EXPECT_EQ(tensor.status().code(), absl::StatusCode::kInvalidArgument);
      continue;
    }
    EXPECT_EQ(tensor->bytes(), c.bytes);
    EXPECT_EQ(tensor->shape(), c.shape);
    EXPECT_EQ(tensor->element_type(), c.type);
  }
}

TEST(TensorTest, ShapeElementCount) {
  EXPECT_EQ(Tensor::Shape({1, 256, 256, 4}).num_elements(), 262144);
  EXPECT_EQ(Tensor::Shape({}).num_elements(), 1);
  EXPECT_EQ(Tensor::Shape({7, 0}).num_elements(), 0);
  // A negative dimension gives -1 as an error value, so a caller must test for it before using the
  // count as a size.
  EXPECT_EQ(Tensor::Shape({3, -2}).num_elements(), -1);
  // The true product is 2^90, so the count stops at the largest value and does not wrap round to
  // something that looks valid.
  EXPECT_EQ(Tensor::Shape({1 << 30, 1 << 30, 1 << 30}).num_elements(),
            INT64_MAX);
  // A zero decides the result even after the other dimensions have overflowed, so it has to be
  // taken into account before the count settles on the maximum.
  EXPECT_EQ(Tensor::Shape({1 << 30, 1 << 30, 1 << 30, 0}).num_elements(), 0);
}

TEST(TensorTest, CopiesAndViewsShareOneAlignedStorage) {
  Tensor tensor = *Tensor::Create(Tensor::ElementType::kFloat32, {1, 3, 5, 4});
  // Copied before anything is written, so values seen through the copy can only come from shared
  // storage.
  const Tensor copy = tensor;
  float* written = tensor.GetCpuWriteView().buffer<float>();
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(written) % Tensor::kAlignment, 0u);
  // The shape holds 1 * 3 * 5 * 4 = 60 floats. Halves are exact in a float, so 59 * 0.5 can be
  // compared with 29.5 without a tolerance.
  for (int i = 0; i < 60; ++i) written[i] = 0.5f * i;
  EXPECT_EQ(copy.GetCpuReadView().buffer<float>(), written);
  EXPECT_EQ(copy.GetGpuReadView().buffer<float>(), written);
  EXPECT_EQ(tensor.GetGpuWriteView().buffer<float>(), written);
  EXPECT_EQ(copy.GetGpuReadView().buffer<float>()[59], 29.5f);
  // The slack after the last element is allocated and zero (reading it is
  // what vector kernels do; the address sanitizer build checks the bounds).
  const std::uint8_t* bytes = copy.GetCpuReadView().data();
  // The slack begins at byte 240, directly after the 60 floats, and must still be zero after they
  // were written.
  for (std::size_t i = 0; i < Tensor::kSlackBytes; ++i) {
    EXPECT_EQ(bytes[copy.bytes() + i], 0);
  }
  // A view outlives every tensor object.
  Tensor::CpuReadView view = copy.GetCpuReadView();
  tensor = Tensor();
  EXPECT_EQ(view.buffer<float>()[1], 0.5f);
}

TEST(TensorTest, TypedAccessChecksTheElementType) {
  Tensor ints = *Tensor::Create(Tensor::ElementType::kInt32, {4});
  EXPECT_NE(ints.GetCpuReadView().buffer<std::int32_t>(), nullptr);
  // A mismatched type gives null even where the sizes agree, as with int32 and float, so the bits
  // are never reinterpreted silently.
  EXPECT_EQ(ints.GetCpuReadView().buffer<float>(), nullptr);
  EXPECT_EQ(ints.GetCpuWriteView().buffer<std::uint8_t>(), nullptr);
  Tensor empty;
  EXPECT_EQ(empty.GetCpuReadView().buffer<float>(), nullptr);
  EXPECT_EQ(empty.bytes(), 0u);
}

TEST(TensorPoolTest, ReusesStorageOfReleasedTensors) {
  TensorPool pool;
  const Tensor::Shape shape{1, 4, 4, 4};
  const std::uint8_t* first_data = nullptr;
  {
    absl::StatusOr<Tensor> first =
        pool.Acquire(Tensor::ElementType::kFloat32, shape);
    ASSERT_TRUE(first.ok()) << first.status();
    first_data = first->GetCpuReadView().data();
    EXPECT_EQ(first->shape(), shape);
    EXPECT_EQ(first->bytes(), 64u * 4u);
    // A view keeps the storage out of the pool after the tensor is gone.
    Tensor::CpuReadView view = first->GetCpuReadView();
    // Replaces the tensor while the view is still open. The block has to count as in use until the
    // view goes too.
    first = absl::StatusOr<Tensor>(Tensor());
    EXPECT_EQ(pool.IdleCount(), 0);
  }
  // The end of the view has now handed the block back.
  EXPECT_EQ(pool.IdleCount(), 1);
  // Same byte size, other shape and type: the same block comes back.
  absl::StatusOr<Tensor> second =
      pool.Acquire(Tensor::ElementType::kInt32, Tensor::Shape{16, 4});
  ASSERT_TRUE(second.ok());
  // 16 * 4 int32 values take 256 bytes, as do the 64 floats before them. The pool matches by byte
  // size, so the address is the same.
  EXPECT_EQ(second->GetCpuReadView().data(), first_data);
  EXPECT_EQ(second->element_type(), Tensor::ElementType::kInt32);
  EXPECT_EQ(pool.IdleCount(), 0);
  // Another size gets a block of its own.
  absl::StatusOr<Tensor> third =
      pool.Acquire(Tensor::ElementType::kFloat32, Tensor::Shape{3});
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->GetCpuReadView().data(), first_data);
  EXPECT_FALSE(pool.Acquire(Tensor::ElementType::kNone, Tensor::Shape{1}).ok());
}

TEST(TensorPoolTest, KeepsABoundedNumberOfIdleBlocks) {
  TensorPool pool;
  std::vector<Tensor> held;
  // Holding all the tensors at once forces a new block for each, three times as many of one size
  // as the pool keeps idle.
  for (int i = 0; i < 3 * TensorPool::kMaxIdlePerSize; ++i) {
    held.push_back(*pool.Acquire(Tensor::ElementType::kFloat32, {16}));
  }
  for (int size = 1; size <= 2 * TensorPool::kMaxSizes; ++size) {
    // Adds twice as many different sizes as the pool keeps, so the second limit is put under
    // pressure too.
    held.push_back(*pool.Acquire(Tensor::ElementType::kUInt8, {size * 1000}));
  }
  held.clear();
  // Clearing the list returned all the blocks at once. Only the upper bound is checked, so the
  // test does not fix which sizes survive.
  EXPECT_LE(pool.IdleCount(),
            TensorPool::kMaxSizes * TensorPool::kMaxIdlePerSize);
}

// The tensor is still in use when its pool is destroyed, so giving the storage back later must not
// rely on the pool being there.
TEST(TensorPoolTest, StorageOutlivesThePool) {
  Tensor survivor;
  {
    TensorPool pool;
    survivor = *pool.Acquire(Tensor::ElementType::kFloat32, {8});
  }
  survivor.GetCpuWriteView().buffer<float>()[7] = 1.0f;
  EXPECT_EQ(survivor.GetCpuReadView().buffer<float>()[7], 1.0f);
}

}  // namespace
}  // namespace kit

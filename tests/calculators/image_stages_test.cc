// ImagePropertiesCalculator and FromImageCalculator: sizes of every image
// kind, and images unwrapped without copying their pixels.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "kit/gpu/gpu_buffer.h"
#include "kit/gpu/image.h"
#include "kit/gpu/image_frame.h"
#include "platform/cf_holder.h"
#include "platform/cv_pixel_buffer.h"
#include "tests/calculators/graph_runner.h"

namespace kit::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

GpuBuffer NewBuffer(int width, int height) {
  CVPixelBufferRef buffer = nullptr;
  // EXPECT_EQ and not ASSERT_EQ: the ASSERT macros return without a value, so they compile only in
  // functions that return void.
  EXPECT_EQ(CVPixelBufferCreate(width, height, kCVPixelFormatType_32BGRA,
                                nullptr, &buffer),
            kCVReturnSuccess);
  // CVPixelBufferCreate gives the caller a reference to own. It is handed to Adopting, so no
  // release follows here.
  return GpuBuffer(PixelBufferRef::Adopting(buffer));
}

std::shared_ptr<ImageFrame> NewFrame(int width, int height) {
  absl::StatusOr<std::unique_ptr<ImageFrame>> frame =
      ImageFrame::Create(ImageFormat::kBGRA32, width, height);
  EXPECT_TRUE(frame.ok());
  // The unique_ptr becomes a shared_ptr by a move, so an Image or a packet can share the frame
  // with the test while its pixels stay where they are.
  return std::move(*frame);
}

// No case is square, so swapped width and height would fail; 640x480 and 480x640 check this in
// both directions. IMAGE is tried with an Image over a buffer, an Image over a frame and a plain
// ImageFrame, while IMAGE_GPU gets a GpuBuffer.
TEST(ImagePropertiesTest, GivesWidthThenHeightOfEveryKind) {
  struct Case {
    const char* name;
    const char* port;
    Packet image;
    std::pair<int, int> size;
  };
  for (const Case& test : {
           Case{"GpuBuffer",
                "IMAGE_GPU",
                MakePacket<GpuBuffer>(NewBuffer(640, 480)),
                {640, 480}},
           Case{"portrait GpuBuffer",
                "IMAGE_GPU",
                MakePacket<GpuBuffer>(NewBuffer(480, 640)),
                {480, 640}},
           Case{"GPU Image",
                "IMAGE",
                MakePacket<Image>(Image(NewBuffer(7, 3))),
                {7, 3}},
           Case{"CPU Image",
                "IMAGE",
                MakePacket<Image>(Image(NewFrame(5, 9))),
                {5, 9}},
           Case{"ImageFrame",
                "IMAGE",
                PacketFromShared<ImageFrame>(NewFrame(11, 2)),
                {11, 2}},
       }) {
    SCOPED_TRACE(test.name);
    GraphRunner runner;
    ASSERT_TRUE(
        runner
            .Initialize(
                absl::StrCat("input_stream: \"in\"\n"
                             "node { calculator: "
                             "\"ImagePropertiesCalculator\""
                             " input_stream: \"",
                             test.port, ":in\" output_stream: \"SIZE:size\" }"),
                {"size"})
            .ok());
    ASSERT_TRUE(runner.Start().ok());
    ASSERT_TRUE(runner.graph()
                    .AddPacketToInputStream("in", test.image.At(Timestamp(42)))
                    .ok());
    // Finish waits for the run to end, so the results read below are complete.
    ASSERT_TRUE(runner.Finish().ok());
    // The extra parentheses keep the comma in std::pair<int, int> from splitting the macro's
    // arguments.
    EXPECT_THAT((runner.Values<std::pair<int, int>>("size")),
                ElementsAre(test.size));
    // The size has to carry the timestamp of the image it was taken from.
    EXPECT_THAT(runner.Timestamps("size"), ElementsAre(42));
  }
}

// The first two cases pass Initialize and fail only in the run, when the stage sees the packet:
// IMAGE takes more than one type, so the content has to be checked there. A wrong set of ports is
// refused earlier, by Initialize.
TEST(ImagePropertiesTest, RefusesWhatIsNoImage) {
  struct Case {
    const char* name;
    Packet packet;
    const char* error;
  };
  for (const Case& test : {
           Case{"an int", MakePacket<int>(3), "not an Image or an ImageFrame"},
           Case{"an empty Image", MakePacket<Image>(Image()),
                "the image is empty"},
       }) {
    SCOPED_TRACE(test.name);
    GraphRunner runner;
    ASSERT_TRUE(runner
                    .Initialize("input_stream: \"in\"\n"
                                "node { calculator: "
                                "\"ImagePropertiesCalculator\""
                                " input_stream: \"IMAGE:in\""
                                " output_stream: \"SIZE:size\" }",
                                {"size"})
                    .ok());
    ASSERT_TRUE(runner.Start().ok());
    (void)runner.graph().AddPacketToInputStream("in",
                                                test.packet.At(Timestamp(1)));
    // The status of adding the packet is dropped because the error is read here. Finish prefers
    // the status of WaitUntilDone to that of closing the inputs, so the stage's own message is the
    // one compared.
    EXPECT_THAT(runner.Finish().message(), HasSubstr(test.error));
  }
  // Naming both ports must fail before any run, so this graph is not started and observes no
  // stream.
  GraphRunner both;
  EXPECT_THAT(both.Initialize("input_stream: \"a\" input_stream: \"b\"\n"
                              "node { calculator: "
                              "\"ImagePropertiesCalculator\""
                              " input_stream: \"IMAGE:a\""
                              " input_stream: \"IMAGE_GPU:b\""
                              " output_stream: \"SIZE:size\" }",
                              {})
                  .message(),
              HasSubstr("exactly one input stream"));
}

// The address of the first pixel of an unwrapped output.
const void* BaseAddress(const Packet& packet) {
  // A packet without a GpuBuffer is read as an ImageFrame, so callers must pass one of these two
  // kinds.
  if (packet.Has<GpuBuffer>()) {
    return CVPixelBufferGetBaseAddress(
        packet.Get<GpuBuffer>().GetCVPixelBufferRef());
  }
  return packet.Get<ImageFrame>().PixelData();
}

// Covers both kinds of image against both output ports. Two cases give back what the image already
// holds; the other two put the other type over the same memory. Addresses are compared instead of
// contents, because a copy would have equal contents.
TEST(FromImageTest, UnwrapsWithoutCopying) {
  struct Case {
    const char* name;
    Image image;
    const char* output_port;
    const void* pixels;
  };
  // Both stay alive to the end of the test: the cases keep bare pointers to their pixels, and the
  // last run uses the buffer again.
  GpuBuffer buffer = NewBuffer(4, 4);
  std::shared_ptr<ImageFrame> frame = NewFrame(4, 4);
  const void* buffer_pixels =
      CVPixelBufferGetBaseAddress(buffer.GetCVPixelBufferRef());
  for (const Case& test : {
           Case{"GPU image to its buffer", Image(buffer), "IMAGE_GPU",
                buffer_pixels},
           Case{"CPU image to a buffer over its frame", Image(frame),
                "IMAGE_GPU", frame->PixelData()},
           Case{"GPU image to a frame over its buffer", Image(buffer),
                "IMAGE_CPU", buffer_pixels},
           Case{"CPU image to its frame", Image(frame), "IMAGE_CPU",
                frame->PixelData()},
       }) {
    SCOPED_TRACE(test.name);
    GraphRunner runner;
    ASSERT_TRUE(runner
                    .Initialize(absl::StrCat("input_stream: \"in\"\n"
                                             "node { calculator: "
                                             "\"FromImageCalculator\""
                                             " input_stream: \"IMAGE:in\""
                                             " output_stream: \"",
                                             test.output_port, ":out\" }"),
                                {"out"})
                    .ok());
    ASSERT_TRUE(runner.Start().ok());
    ASSERT_TRUE(runner.graph()
                    .AddPacketToInputStream(
                        "in", MakePacket<Image>(test.image).At(Timestamp(3)))
                    .ok());
    ASSERT_TRUE(runner.Finish().ok());
    const std::vector<Packet> out = runner.Packets("out");
    // An ASSERT, so that a run without output stops here instead of indexing an empty vector.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Timestamp(), Timestamp(3));
    // For the CPU image sent to IMAGE_GPU, this means the pixel buffer's base address must equal
    // frame->PixelData().
    EXPECT_EQ(BaseAddress(out[0]), test.pixels);
  }
  // A GPU image comes out as the very same pixel buffer.
  GraphRunner runner;
  ASSERT_TRUE(runner
                  .Initialize("input_stream: \"in\"\n"
                              "node { calculator: \"FromImageCalculator\""
                              " input_stream: \"IMAGE:in\""
                              " output_stream: \"IMAGE_GPU:out\" }",
                              {"out"})
                  .ok());
  ASSERT_TRUE(runner.Start().ok());
  ASSERT_TRUE(runner.graph()
                  .AddPacketToInputStream(
                      "in", MakePacket<Image>(Image(buffer)).At(Timestamp(1)))
                  .ok());
  ASSERT_TRUE(runner.Finish().ok());
  ASSERT_EQ(runner.Packets("out").size(), 1u);
  // Equal addresses would not rule out a second pixel buffer laid over the same memory, so this
  // run compares the GpuBuffer itself with the one put in.
  EXPECT_TRUE(runner.Packets("out")[0].Get<GpuBuffer>() == buffer);
}

}  // namespace
}  // namespace kit::testing

/*
 * Converts between GPU buffers and the 8-bit planes the mask effects work on. Reading takes one
 * channel of a buffer into a plane; writing builds a new BGRA buffer from a plane, either through
 * a per-value function or by joining the plane to a frame's colours. The loops are split into row
 * bands by RunRows, and a band writes only its own rows, so bands share no output. Pixels are
 * handled as 32-bit words with blue in the lowest byte, which assumes a little-endian machine.
 */
#include "frontend/stages/mask_buffers.h"

#include <cstdint>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "kit/gpu/image_format.h"

namespace velmora::stages {

absl::Status ReadMask(const char* stage, const kit::GpuBuffer& mask,
                      effects::OwnedPlane* plane,
                      const effects::RowBands* bands) {
  if (!mask) {
    return absl::InvalidArgumentError(
        absl::StrCat(stage, ": the mask is empty."));
  }
  // The mask value is read from red, which is byte 2 in BGRA and byte 0 in RGBA; gray has a single
  // byte.
  int bytes_per_pixel = 4;
  int channel = 2;
  switch (mask.format()) {
    case kit::ImageFormat::kBGRA32:
      break;
    case kit::ImageFormat::kRGBA32:
      channel = 0;
      break;
    case kit::ImageFormat::kGray8:
      bytes_per_pixel = 1;
      channel = 0;
      break;
    default:
      return absl::InvalidArgumentError(absl::StrCat(
          stage,
          ": the mask must be 32-bit BGRA or RGBA or 8-bit gray, not "
          "format ",
          static_cast<std::uint32_t>(mask.format()), "."));
  }
  // Storage is replaced only when the size changes, so a caller that keeps its plane between
  // frames reuses it. The errors above return before the plane is touched.
  if (plane->width() != mask.width() || plane->height() != mask.height()) {
    *plane = effects::OwnedPlane(mask.width(), mask.height());
  }
  const kit::GpuBufferReadView read = mask.GetReadView();
  // Taken after the possible replacement above, so that it describes the plane's new storage and
  // size.
  const effects::Plane out = plane->view();
  effects::RunRows(bands, out.width, out.height, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      const std::uint8_t* in = read.data() + y * read.bytes_per_row() + channel;
      std::uint8_t* row = out.row(y);
      if (bytes_per_pixel == 1) {
        // Copied row by row because the buffer's rows may be padded beyond the width.
        std::memcpy(row, in, out.width);
        continue;
      }
      // Whole pixels as 32-bit words, which the vectoriser handles well.
      const std::uint8_t* pixels = in - channel;
      // For BGRA the shift is 16: the word 0xFF8040C0 becomes 0xFF80, and the cast to a byte keeps
      // the red value 0x80. For RGBA it is 0.
      const int shift = 8 * channel;
      for (int x = 0; x < out.width; ++x) {
        std::uint32_t word;
        std::memcpy(&word, pixels + 4 * x, 4);
        row[x] = static_cast<std::uint8_t>(word >> shift);
      }
    }
  });
  return absl::OkStatus();
}

namespace {

// A BGRA buffer of the plane's size whose pixel at each point is
// pixel(plane value).
template <typename Pixel>
absl::StatusOr<kit::GpuBuffer> WritePlane(kit::GpuContext& gpu,
                                          const effects::ConstPlane& plane,
                                          const effects::RowBands* bands,
                                          Pixel pixel) {
  absl::StatusOr<kit::GpuBuffer> buffer =
      gpu.CreateBuffer(plane.width, plane.height, kit::ImageFormat::kBGRA32);
  if (!buffer.ok()) return buffer.status();
  {
    // The enclosing scope ends the write view before the buffer is handed to the caller.
    const kit::GpuBufferWriteView write = buffer->GetWriteView();
    effects::RunRows(bands, plane.width, plane.height, [&](int begin, int end) {
      for (int y = begin; y < end; ++y) {
        const std::uint8_t* in = plane.row(y);
        std::uint32_t* row = reinterpret_cast<std::uint32_t*>(
            write.data() + y * write.bytes_per_row());
        for (int x = 0; x < plane.width; ++x) row[x] = pixel(in[x]);
      }
    });
  }
  return buffer;
}

}  // namespace

// A value of 0x80 becomes 0x80800000, leaving blue and green at zero. ReadMask takes red from a
// BGRA buffer, so it gets the same plane back.
absl::StatusOr<kit::GpuBuffer> WriteMask(kit::GpuContext& gpu,
                                         const effects::ConstPlane& plane,
                                         const effects::RowBands* bands) {
  // The mask in red and alpha.
  return WritePlane(gpu, plane, bands,
                    [](std::uint32_t v) { return (v << 16) | (v << 24); });
}

// The product repeats the byte without carries, as a value is at most 255: 0x80 gives 0x80808080.
// Alpha therefore follows the mask too.
absl::StatusOr<kit::GpuBuffer> WriteMatte(kit::GpuContext& gpu,
                                          const effects::ConstPlane& plane,
                                          const effects::RowBands* bands) {
  // The mask in every channel: a grey matte.
  return WritePlane(gpu, plane, bands,
                    [](std::uint32_t v) { return v * 0x01010101u; });
}

// The frame is read at the plane's coordinates with no size test here, so it must be at least as
// large as the plane; CheckFrame can establish that beforehand.
absl::StatusOr<kit::GpuBuffer> WriteCutout(kit::GpuContext& gpu,
                                           const kit::ConstBgraView& frame,
                                           const effects::ConstPlane& plane,
                                           const effects::RowBands* bands) {
  absl::StatusOr<kit::GpuBuffer> buffer =
      gpu.CreateBuffer(plane.width, plane.height, kit::ImageFormat::kBGRA32);
  if (!buffer.ok()) return buffer.status();
  {
    const kit::GpuBufferWriteView write = buffer->GetWriteView();
    effects::RunRows(bands, plane.width, plane.height, [&](int begin, int end) {
      for (int y = begin; y < end; ++y) {
        const std::uint8_t* alpha = plane.row(y);
        const std::uint8_t* pixels = frame.row(y);
        std::uint32_t* row = reinterpret_cast<std::uint32_t*>(
            write.data() + y * write.bytes_per_row());
        for (int x = 0; x < plane.width; ++x) {
          std::uint32_t word;
          std::memcpy(&word, pixels + 4 * x, 4);
          // The frame's own alpha is discarded and its colours are not multiplied by the new one:
          // 0xFF102030 with a mask of 0x40 gives 0x40102030, and a fully transparent pixel keeps
          // its colour.
          row[x] = (word & 0x00ffffffu) | (std::uint32_t{alpha[x]} << 24);
        }
      }
    });
  }
  return buffer;
}

absl::Status CheckFrame(const char* stage, const kit::GpuBuffer& frame,
                        int width, int height) {
  // An empty buffer is caught first, so its format is never asked for.
  if (!frame || frame.format() != kit::ImageFormat::kBGRA32) {
    return absl::InvalidArgumentError(
        absl::StrCat(stage, ": the frame must be a 32-bit BGRA buffer."));
  }
  if (frame.width() != width || frame.height() != height) {
    return absl::InvalidArgumentError(absl::StrCat(
        stage, ": the mask is ", width, "x", height, " but the frame is ",
        frame.width(), "x", frame.height(), "."));
  }
  return absl::OkStatus();
}

}  // namespace velmora::stages

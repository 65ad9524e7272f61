// Row functions of the recolour kernel, shared by its portable, AVX2 and
// AVX-512 translation units. Every helper here has internal linkage (static):
// the vector units are compiled with -mavx2 or -mavx512f, and an
// inline function shared by name between units could otherwise be linked in
// its AVX2 form for CPUs without AVX2.
#ifndef KIT_GPU_KERNELS_RECOLOR_ROW_H_
#define KIT_GPU_KERNELS_RECOLOR_ROW_H_

#include <stdint.h>

namespace kit {
namespace kernels_internal {

struct RecolorConstants {
  uint8_t red;
  uint8_t green;
  uint8_t blue;
  bool invert;
  bool luminance;
};

// How a mask row is laid out: a one-channel byte per pixel, or byte 0, 1, 2
// or 3 of a 4-byte pixel (red is byte 2 of BGRA and byte 0 of RGBA).
enum RecolorMaskLayout {
  kMaskGray8 = 0,
  kMaskPixelByte0 = 1,
  kMaskPixelByte1 = 2,
  kMaskPixelByte2 = 3,
  kMaskPixelByte3 = 4,
};

// The layout of a mask whose value is byte `channel` of pixels of
// `bytes_per_pixel` bytes; false for a layout the kernels do not read.
static inline bool MaskLayoutOf(int bytes_per_pixel, int channel,
                                RecolorMaskLayout* layout) {
  if (bytes_per_pixel == 1 && channel == 0) {
    *layout = kMaskGray8;
    return true;
  }
  if (bytes_per_pixel == 4 && channel >= 0 && channel < 4) {
    *layout = static_cast<RecolorMaskLayout>(kMaskPixelByte0 + channel);
    return true;
  }
  return false;
}

// round(x / 255) for 0 <= x <= 255 * 255.
static inline uint32_t Div255(uint32_t x) {
  x += 128;
  return (x + (x >> 8)) >> 8;
}

static inline void RecolorPixel(const uint8_t* frame, uint32_t mask,
                                const RecolorConstants& k, uint8_t* out) {
  uint32_t w = k.invert ? 255 - mask : mask;
  if (k.luminance) {
    const uint32_t l =
        (77u * frame[2] + 150u * frame[1] + 29u * frame[0] + 128) >> 8;
    w = Div255(w * l);
  }
  const uint32_t keep = 255 - w;
  out[0] = static_cast<uint8_t>(Div255(frame[0] * keep + k.blue * w));
  out[1] = static_cast<uint8_t>(Div255(frame[1] * keep + k.green * w));
  out[2] = static_cast<uint8_t>(Div255(frame[2] * keep + k.red * w));
  out[3] = frame[3];
}

// The mask value of pixel x of a mask row.
static inline uint32_t MaskAt(const uint8_t* mask_row, RecolorMaskLayout layout,
                              int x) {
  return layout == kMaskGray8 ? mask_row[x]
                              : mask_row[4 * x + (layout - kMaskPixelByte0)];
}

// Recolours pixels [first, width) of one row.
static inline void RecolorRowScalar(const uint8_t* frame,
                                    const uint8_t* mask_row,
                                    RecolorMaskLayout layout, uint8_t* out,
                                    int first, int width,
                                    const RecolorConstants& k) {
  for (int x = first; x < width; ++x) {
    RecolorPixel(frame + 4 * x, MaskAt(mask_row, layout, x), k, out + 4 * x);
  }
}

// Picks the instantiation Rows::Run<layout, invert, luminance> for one row,
// so that each instruction-set unit writes its row loop once, as a template,
// and branches on the settings once per row instead of once per pixel.
// `Rows` must have internal linkage (an unnamed namespace), which keeps every
// instantiation inside the unit compiled for that instruction set.
template <class Rows, int kLayout>
static inline void DispatchRecolorSettings(const uint8_t* frame,
                                           const uint8_t* mask_row,
                                           uint8_t* out, int width,
                                           const RecolorConstants& k) {
  if (k.invert) {
    if (k.luminance) {
      Rows::template Run<kLayout, true, true>(frame, mask_row, out, width, k);
    } else {
      Rows::template Run<kLayout, true, false>(frame, mask_row, out, width, k);
    }
  } else {
    if (k.luminance) {
      Rows::template Run<kLayout, false, true>(frame, mask_row, out, width, k);
    } else {
      Rows::template Run<kLayout, false, false>(frame, mask_row, out, width, k);
    }
  }
}

template <class Rows>
static inline void DispatchRecolorRow(const uint8_t* frame,
                                      const uint8_t* mask_row,
                                      RecolorMaskLayout layout, uint8_t* out,
                                      int width, const RecolorConstants& k) {
  switch (layout) {
    case kMaskPixelByte0:
      DispatchRecolorSettings<Rows, kMaskPixelByte0>(frame, mask_row, out,
                                                     width, k);
      break;
    case kMaskPixelByte1:
      DispatchRecolorSettings<Rows, kMaskPixelByte1>(frame, mask_row, out,
                                                     width, k);
      break;
    case kMaskPixelByte2:
      DispatchRecolorSettings<Rows, kMaskPixelByte2>(frame, mask_row, out,
                                                     width, k);
      break;
    case kMaskPixelByte3:
      DispatchRecolorSettings<Rows, kMaskPixelByte3>(frame, mask_row, out,
                                                     width, k);
      break;
    default:
      DispatchRecolorSettings<Rows, kMaskGray8>(frame, mask_row, out, width, k);
      break;
  }
}

// The whole row with AVX2 or AVX-512 (F and BW); the CPU must support it.
void RecolorRowAvx2(const uint8_t* frame, const uint8_t* mask_row,
                    RecolorMaskLayout layout, uint8_t* out, int width,
                    const RecolorConstants& k);
void RecolorRowAvx512(const uint8_t* frame, const uint8_t* mask_row,
                      RecolorMaskLayout layout, uint8_t* out, int width,
                      const RecolorConstants& k);

}  // namespace kernels_internal
}  // namespace kit

#endif  // KIT_GPU_KERNELS_RECOLOR_ROW_H_

// Pixel buffers: reference-counted images in ordinary memory, the unit that
// frames travel in through the library and the kit.
//
// A pixel buffer has a fixed width, height and pixel format, and rows of
// `CVPixelBufferGetBytesPerRow` bytes that may be longer than width * bytes per
// pixel (rows of buffers made by CVPixelBufferCreate start on 64-byte
// boundaries). Its memory stays at one address for its whole life.
//
// Ownership follows the create rule: a buffer made by a Create call holds one
// reference for the caller; CVPixelBufferRetain adds one, CVPixelBufferRelease
// drops one, and the last release frees the buffer (or hands it back to the
// pool it came from). The reference count is atomic, so references may be
// taken and dropped from any thread. The pixels themselves are not guarded:
// writers and readers of one buffer agree among themselves (the kit writes a
// buffer only before it hands it on). Lock/Unlock of the base address mark CPU
// access and must be balanced; the memory is always addressable.
//
// Every function tolerates a null buffer: getters return 0 or null, the others
// return an error code or do nothing. No call aborts the process.
#ifndef VELMORA_PLATFORM_CV_PIXEL_BUFFER_H_
#define VELMORA_PLATFORM_CV_PIXEL_BUFFER_H_

#include <cstddef>
#include <cstdint>

// A four-character code, most significant byte first: 'BGRA' is 0x42475241.
using OSType = std::uint32_t;

constexpr OSType FourCharCode(const char (&code)[5]) {
  return (static_cast<OSType>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<OSType>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<OSType>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<OSType>(static_cast<unsigned char>(code[3]));
}

// Pixel formats. Byte order in memory follows the name: a 32BGRA pixel is the
// bytes B, G, R, A.
inline constexpr OSType kCVPixelFormatType_32BGRA = FourCharCode("BGRA");
inline constexpr OSType kCVPixelFormatType_32RGBA = FourCharCode("RGBA");
inline constexpr OSType kCVPixelFormatType_32ARGB = FourCharCode("ARGB");
inline constexpr OSType kCVPixelFormatType_OneComponent8 = FourCharCode("L008");
inline constexpr OSType kCVPixelFormatType_OneComponent32Float =
    FourCharCode("L00f");
// Four 16-bit IEEE half floats per pixel, R G B A.
inline constexpr OSType kCVPixelFormatType_64RGBAHalf = FourCharCode("RGhA");
// Four 32-bit floats per pixel, R G B A.
inline constexpr OSType kCVPixelFormatType_128RGBAFloat = FourCharCode("RGfA");

// Result codes. kCVReturnSuccess is 0; every error is negative.
using CVReturn = std::int32_t;
inline constexpr CVReturn kCVReturnSuccess = 0;
inline constexpr CVReturn kCVReturnError = -1;
inline constexpr CVReturn kCVReturnInvalidArgument = -2;
inline constexpr CVReturn kCVReturnAllocationFailed = -3;
inline constexpr CVReturn kCVReturnInvalidPixelFormat = -4;
inline constexpr CVReturn kCVReturnInvalidSize = -5;
inline constexpr CVReturn kCVReturnUnbalancedUnlock = -6;

// Flags of CVPixelBufferLockBaseAddress / CVPixelBufferUnlockBaseAddress.
using CVPixelBufferLockFlags = std::uint64_t;
inline constexpr CVPixelBufferLockFlags kCVPixelBufferLock_ReadOnly = 1;

// Largest width or height accepted by the Create calls. Together with the
// largest pixel (16 bytes) it keeps every size computation far from overflow.
inline constexpr std::size_t kCVPixelBufferMaxDimension = 16384;

// Optional creation settings; a null pointer means the defaults.
struct CVPixelBufferAttributes {
  // Each row starts at a multiple of this many bytes; a power of two from 1
  // to 4096. Rows are padded up to it.
  std::size_t bytesPerRowAlignment = 64;
};

struct CVPixelBuffer;  // Opaque.
using CVPixelBufferRef = CVPixelBuffer*;

// Called once, when the last reference to a buffer made by
// CVPixelBufferCreateWithBytes goes, with the refcon and base address given.
using CVPixelBufferReleaseBytesCallback = void (*)(void* releaseRefCon,
                                                   const void* baseAddress);

// Bytes per pixel of a known format, 0 for an unknown one.
std::size_t CVPixelFormatTypeBytesPerPixel(OSType pixelFormat);

// Makes a buffer with zero-filled, 64-byte aligned memory. Errors:
// kCVReturnInvalidArgument (null out), kCVReturnInvalidSize (a zero or
// too large side), kCVReturnInvalidPixelFormat, kCVReturnAllocationFailed.
// *out is set to null on every error.
CVReturn CVPixelBufferCreate(std::size_t width, std::size_t height,
                             OSType pixelFormat,
                             const CVPixelBufferAttributes* attributes,
                             CVPixelBufferRef* out);

// Wraps caller memory of `height` rows of `bytesPerRow` bytes without copying
// it. `releaseCallback` (may be null) runs when the last reference goes, or at
// once when the call fails with anything but kCVReturnInvalidArgument for a
// null `out`, so the caller's memory is always handed back exactly once.
// `bytesPerRow` must hold at least width * bytes per pixel. `attributes` are
// not used: the layout of wrapped memory is the caller's.
CVReturn CVPixelBufferCreateWithBytes(
    std::size_t width, std::size_t height, OSType pixelFormat,
    void* baseAddress, std::size_t bytesPerRow,
    CVPixelBufferReleaseBytesCallback releaseCallback, void* releaseRefCon,
    const CVPixelBufferAttributes* attributes, CVPixelBufferRef* out);

// Adds a reference; returns its argument.
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
// Drops a reference; the last one frees the buffer or returns it to its pool.
void CVPixelBufferRelease(CVPixelBufferRef buffer);
// The current number of references (for tests and diagnostics; another thread
// may change it at any time).
std::size_t CVPixelBufferGetRetainCount(CVPixelBufferRef buffer);

std::size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
std::size_t CVPixelBufferGetBytesPerRow(CVPixelBufferRef buffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
void* CVPixelBufferGetBaseAddress(CVPixelBufferRef buffer);
// Bytes per row * height.
std::size_t CVPixelBufferGetDataSize(CVPixelBufferRef buffer);

// Marks the start and end of CPU access. Unlocks must match earlier locks
// (kCVReturnUnbalancedUnlock otherwise, and the count is left alone).
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer,
                                      CVPixelBufferLockFlags lockFlags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer,
                                        CVPixelBufferLockFlags unlockFlags);

#endif  // VELMORA_PLATFORM_CV_PIXEL_BUFFER_H_

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose
// shadow memory and slower stages change what a long run can afford (fewer
// frames, no address-space limits).
#ifndef VELMORA_TOOLS_SOAK_SANITIZERS_H_
#define VELMORA_TOOLS_SOAK_SANITIZERS_H_

namespace velmora::soak {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

}  // namespace velmora::soak

#endif  // VELMORA_TOOLS_SOAK_SANITIZERS_H_

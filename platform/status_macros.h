// The one way kit/ and tflite/ hand a failed status up to their caller.
//
// VELMORA_RETURN_IF_ERROR(expr) evaluates an absl::Status expression once and
// returns it from the enclosing function when it is not OK.
//
// VELMORA_ASSIGN_OR_RETURN(lhs, expr) evaluates an absl::StatusOr<T>
// expression once; when it holds an error, the enclosing function returns
// that status, otherwise the value is moved into `lhs` (a declaration such as
// `auto x` or an existing variable). It expands to several statements, so it
// cannot be the body of an unbraced if or loop. Both work in functions that
// return absl::Status or any absl::StatusOr.
#ifndef VELMORA_PLATFORM_STATUS_MACROS_H_
#define VELMORA_PLATFORM_STATUS_MACROS_H_

#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

#define VELMORA_RETURN_IF_ERROR(expr)                                     \
  do {                                                                    \
    if (::absl::Status velmora_status_ = (expr); !velmora_status_.ok()) { \
      return velmora_status_;                                             \
    }                                                                     \
  } while (false)

#define VELMORA_STATUS_MACROS_CONCAT_INNER_(a, b) a##b
#define VELMORA_STATUS_MACROS_CONCAT_(a, b) \
  VELMORA_STATUS_MACROS_CONCAT_INNER_(a, b)

#define VELMORA_ASSIGN_OR_RETURN(lhs, ...)                              \
  VELMORA_ASSIGN_OR_RETURN_IMPL_(                                       \
      VELMORA_STATUS_MACROS_CONCAT_(velmora_status_or_, __LINE__), lhs, \
      __VA_ARGS__)

#define VELMORA_ASSIGN_OR_RETURN_IMPL_(statusor, lhs, ...) \
  auto statusor = (__VA_ARGS__);                           \
  if (!statusor.ok()) return std::move(statusor).status(); \
  lhs = std::move(statusor).value()

#endif  // VELMORA_PLATFORM_STATUS_MACROS_H_

// Reading a stage's options message from a node's `options` field.
//
// Each options message FooOptions declares
//   extend CalculatorOptions { optional FooOptions ext = <number>; }
// and GetOptions<FooOptions>(options) returns that extension, or the default
// instance when the node does not carry it. The returned reference lives as
// long as the CalculatorOptions it was read from.
#ifndef KIT_FRAMEWORK_CALCULATOR_OPTIONS_UTIL_H_
#define KIT_FRAMEWORK_CALCULATOR_OPTIONS_UTIL_H_

#include "kit/framework/calculator_options.pb.h"

namespace kit {

template <class T>
const T& GetOptions(const CalculatorOptions& options) {
  if (options.HasExtension(T::ext)) return options.GetExtension(T::ext);
  return T::default_instance();
}

template <class T>
bool HasOptions(const CalculatorOptions& options) {
  return options.HasExtension(T::ext);
}

}  // namespace kit

#endif  // KIT_FRAMEWORK_CALCULATOR_OPTIONS_UTIL_H_

// The registry of stages (calculators) and REGISTER_CALCULATOR.
//
// REGISTER_CALCULATOR(FooCalculator), written at namespace scope in the .cc
// file of the stage, registers the class under the name "FooCalculator" when
// the binary holding it is loaded. Registrations in the shared library and in
// test executables land in the same registry.
#ifndef KIT_FRAMEWORK_CALCULATOR_REGISTRY_H_
#define KIT_FRAMEWORK_CALCULATOR_REGISTRY_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "kit/framework/calculator_base.h"
#include "kit/framework/registry.h"

namespace kit {

struct CalculatorEntry {
  std::function<absl::Status(CalculatorContract*)> get_contract;
  std::function<std::unique_ptr<CalculatorBase>()> create;
};

class CalculatorRegistry {
 public:
  static NameRegistry<CalculatorEntry>& Get();

  template <class T>
  static bool Register(const std::string& name) {
    return ReportRegistration(Get().Register(
        name, CalculatorEntry{&T::GetContract,
                              [] { return std::make_unique<T>(); }}));
  }
};

}  // namespace kit

// Registers `name` (a string) for the stage class `Class`.
#define REGISTER_CALCULATOR_AS(name, Class)                   \
  [[maybe_unused]] __attribute__((used)) static const bool    \
  KIT_REGISTRY_CONCAT(kit_calculator_registered_, __LINE__) = \
      ::kit::CalculatorRegistry::Register<Class>(name)

#define REGISTER_CALCULATOR(Class) REGISTER_CALCULATOR_AS(#Class, Class)

#endif  // KIT_FRAMEWORK_CALCULATOR_REGISTRY_H_

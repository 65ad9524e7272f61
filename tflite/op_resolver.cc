/*
 * Stores operator registrations in two ordered maps, builtins keyed by code and version, customs
 * by name and version, and finds them by exact key. A version range is expanded into one entry per
 * version when it is added, so lookups need no range logic. Found pointers lead into the maps, so
 * they must not be used after the resolver is gone.
 */
#include "tflite/op_resolver.h"

namespace tflite {

const TfLiteRegistration* MutableOpResolver::FindOp(BuiltinOperator op,
                                                    int version) const {
  auto it = builtins_.find({static_cast<int32_t>(op), version});
  return it == builtins_.end() ? nullptr : &it->second;
}

const TfLiteRegistration* MutableOpResolver::FindOp(const char* op,
                                                    int version) const {
  if (op == nullptr) return nullptr;
  auto it = customs_.find({std::string(op), version});
  return it == customs_.end() ? nullptr : &it->second;
}

void MutableOpResolver::AddBuiltin(BuiltinOperator op,
                                   const TfLiteRegistration* registration,
                                   int min_version, int max_version) {
  if (registration == nullptr) return;
  // Both bounds are inclusive: 1 to 3 stores three entries, and a minimum above the maximum stores
  // none.
  for (int v = min_version; v <= max_version; ++v) {
    TfLiteRegistration copy = *registration;
    copy.builtin_code = op;
    copy.custom_name = nullptr;
    copy.version = v;
    builtins_[{static_cast<int32_t>(op), v}] = copy;
  }
}

void MutableOpResolver::AddCustom(const char* name,
                                  const TfLiteRegistration* registration,
                                  int version) {
  AddCustom(name, registration, version, version);
}

void MutableOpResolver::AddCustom(const char* name,
                                  const TfLiteRegistration* registration,
                                  int min_version, int max_version) {
  if (name == nullptr || registration == nullptr) return;
  for (int v = min_version; v <= max_version; ++v) {
    auto [it, inserted] =
        customs_.insert_or_assign({std::string(name), v}, *registration);
    it->second.builtin_code = BuiltinOperator_CUSTOM;
    // Points at the key's own string, not at the caller's `name`, which may be temporary; map
    // nodes do not move, so later insertions leave the pointer valid.
    it->second.custom_name = it->first.first.c_str();
    it->second.version = v;
  }
}

void MutableOpResolver::AddAll(const MutableOpResolver& other) {
  for (const auto& [key, registration] : other.builtins_) {
    builtins_[key] = registration;
  }
  for (const auto& [key, registration] : other.customs_) {
    auto [it, inserted] = customs_.insert_or_assign(key, registration);
    // The copied pointer still refers to a key inside `other`; re-pointing it lets this resolver
    // outlive `other`.
    it->second.custom_name = it->first.first.c_str();
  }
}

}  // namespace tflite

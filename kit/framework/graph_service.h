// Graph services: objects shared by the stages of one graph run (the GPU
// context, for instance), created by the graph without the runtime knowing
// their types.
//
// Declare a service once, at namespace scope in the header of the object it
// provides:
//   inline const kit::GraphService<GpuContext> kGpuService{
//       "kGpuService", [] { return GpuContext::Create(); }};
// A stage asks for it in GetContract (`cc->UseService(kGpuService)`) and
// reads it with `cc->Service(kGpuService)` from Open on. At StartRun the
// graph creates every service that some node asks for and that was not set
// with CalculatorGraph::SetServiceObject; a failure to create a required
// service fails StartRun. Service objects are shared (shared_ptr) and used
// from the graph's worker threads: they must be thread-safe themselves.
#ifndef KIT_FRAMEWORK_GRAPH_SERVICE_H_
#define KIT_FRAMEWORK_GRAPH_SERVICE_H_

#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <utility>

#include "absl/status/statusor.h"
#include "platform/status_macros.h"

namespace kit {

// The type-erased form the runtime stores.
struct GraphServiceBase {
  std::string key;
  std::type_index type = typeid(void);
  // Creates the default object; may be empty when the service has no
  // default (then it must be set with SetServiceObject).
  std::function<absl::StatusOr<std::shared_ptr<void>>()> create_default;
};

template <class T>
class GraphService {
 public:
  using Creator = std::function<absl::StatusOr<std::shared_ptr<T>>()>;

  GraphService(const char* key, Creator create_default = nullptr)
      : key_(key), create_default_(std::move(create_default)) {}

  const char* key() const { return key_; }
  const Creator& create_default() const { return create_default_; }

  GraphServiceBase Erased() const {
    GraphServiceBase base;
    base.key = key_;
    base.type = typeid(T);
    if (create_default_) {
      Creator create = create_default_;
      base.create_default =
          [create]() -> absl::StatusOr<std::shared_ptr<void>> {
        VELMORA_ASSIGN_OR_RETURN(std::shared_ptr<T> object, create());
        return std::shared_ptr<void>(std::move(object));
      };
    }
    return base;
  }

 private:
  const char* key_;
  Creator create_default_;
};

// Returned by CalculatorContract::UseService.
class ServiceRequest {
 public:
  ServiceRequest() = default;
  explicit ServiceRequest(GraphServiceBase service)
      : service_(std::move(service)) {}
  // The stage works without the service: a failure to create it does not
  // fail StartRun, and Service() then returns nullptr.
  ServiceRequest& Optional() {
    optional_ = true;
    return *this;
  }
  bool IsOptional() const { return optional_; }
  const GraphServiceBase& Service() const { return service_; }

 private:
  GraphServiceBase service_;
  bool optional_ = false;
};

}  // namespace kit

#endif  // KIT_FRAMEWORK_GRAPH_SERVICE_H_

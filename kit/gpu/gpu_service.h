// The graph service that gives a graph's GPU stages their shared GpuContext.
// A stage that needs the GPU declares it in GetContract with
// cc->UseService(kGpuService) and reads it from Open on with
// cc->Service(kGpuService); the graph creates the context at start, only
// when some node asks for it.
#ifndef KIT_GPU_GPU_SERVICE_H_
#define KIT_GPU_GPU_SERVICE_H_

#include "kit/framework/graph_service.h"
#include "kit/gpu/gpu_context.h"

namespace kit {

inline const GraphService<GpuContext> kGpuService{
    "kGpuService", [] { return GpuContext::Create(); }};

}  // namespace kit

#endif  // KIT_GPU_GPU_SERVICE_H_

/*
 * Wraps each delivery in a pair of observer calls around the base class's handler, and keeps one
 * process-wide bundle override behind a mutex.
 */
#include "tools/soak/observed_velmora.h"

#include <mutex>
#include <utility>

namespace velmora::soak {
namespace {

std::mutex& BundleMutex() {
  // Allocated once and never deleted, so it stays usable while static destructors run at exit.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<NSBundle>& GraphBundle() {
  static auto* bundle = new std::shared_ptr<NSBundle>;
  return *bundle;
}

}  // namespace

std::shared_ptr<NSBundle> ObservedVelmora::classBundle() {
  std::lock_guard<std::mutex> lock(BundleMutex());
  // The returned copy is made under the lock and shares ownership, so a later setGraphBundle
  // cannot free the caller's bundle.
  if (GraphBundle() != nullptr) return GraphBundle();
  return NSBundle::bundleForClass<Velmora>();
}

void ObservedVelmora::setGraphBundle(std::shared_ptr<NSBundle> bundle) {
  std::lock_guard<std::mutex> lock(BundleMutex());
  GraphBundle() = std::move(bundle);
}

ObservedVelmora::~ObservedVelmora() {
  if (DeliveryObserver* observer = observer_.load()) {
    observer->WillBeDestroyed();
  }
}

void ObservedVelmora::kitGraphDidOutputPixelBufferAtTimestamp(
    KitGraph* graph, CVPixelBufferRef pixelBuffer,
    const std::string& streamName, kit::Timestamp timestamp) {
  // Loaded once, so both calls reach the same observer even if setObserver runs between them.
  DeliveryObserver* observer = observer_.load();
  if (observer != nullptr) observer->WillDeliver(graph, pixelBuffer, timestamp);
  kitGraphDidOutputPixelBuffer(graph, pixelBuffer, streamName);
  if (observer != nullptr) observer->DidDeliver();
}

std::int64_t SubmissionIndex(kit::Timestamp timestamp) {
  // Min() itself gives 0, and a value 3 above it gives 3.
  return timestamp.Value() - kit::Timestamp::Min().Value();
}

}  // namespace velmora::soak

#include "platform/autorelease_pool.h"

#include <vector>

namespace {

// The pools of one thread: frames_[0] is the thread's fallback, frames_[i]
// (i >= 1) the pool at level i.
struct ThreadPools {
  std::vector<std::vector<std::shared_ptr<const void>>> frames{1};

  // Releases the objects of frame `level` until it stays empty. Each object
  // is destroyed outside the vector, so its destructor may autorelease more.
  void Drain(std::size_t level) {
    while (!frames[level].empty()) {
      std::shared_ptr<const void> object = std::move(frames[level].back());
      frames[level].pop_back();
      object.reset();
    }
  }

  ~ThreadPools() {
    while (!frames.empty()) {
      Drain(frames.size() - 1);
      frames.pop_back();
    }
  }
};

ThreadPools& Pools() {
  thread_local ThreadPools pools;
  return pools;
}

}  // namespace

AutoreleasePool::AutoreleasePool() {
  ThreadPools& pools = Pools();
  pools.frames.emplace_back();
  level_ = pools.frames.size() - 1;
}

AutoreleasePool::~AutoreleasePool() {
  ThreadPools& pools = Pools();
  // Pools created after this one end with it, innermost first.
  while (pools.frames.size() > level_) {
    pools.Drain(pools.frames.size() - 1);
    pools.frames.pop_back();
  }
}

void AutoreleasePool::add(std::shared_ptr<const void> object) {
  Pools().frames.back().push_back(std::move(object));
}

CVPixelBufferRef AutoreleasePool::autorelease(CVPixelBufferRef buffer) {
  if (buffer == nullptr) return nullptr;
  add(std::make_shared<const PixelBufferRef>(PixelBufferRef::Adopting(buffer)));
  return buffer;
}

std::size_t AutoreleasePool::pendingCount() {
  return Pools().frames.back().size();
}

std::size_t AutoreleasePool::depth() { return Pools().frames.size() - 1; }

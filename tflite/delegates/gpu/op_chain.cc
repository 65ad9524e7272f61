#include "tflite/delegates/gpu/op_chain.h"

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <utility>

namespace tflite::gpu {
namespace {

// How many operators past the earliest one with a band left a thread looks
// through for a ready band to take while it has just become idle: bands
// further on are rarely ready sooner, and the look costs a load of each
// band's state.
constexpr int kLookAhead = 2;
// How many operators, from the earliest with an own band left, a thread
// looks through for an own band that is ready.
constexpr int kOwnAhead = 2;
// Looks with a pause between them before a thread yields its core between
// looks, which then take in every band left.
constexpr int kPauses = 64;
// How long a thread may find nothing ready before it leaves the run to the
// others: far longer than a band takes, so it leaves only when a band it
// waits for is held by a thread that has lost its core, and then it stops
// taking a core from that thread.
constexpr auto kLeaveAfter = std::chrono::microseconds(100);

// The bands of an operator of `rows` rows worth `count` bands on `slots`
// threads, as [r0, r1) pairs in order. Each thread owns the same share of
// the rows in every operator (the t-th of `slots` parts), and with as many
// bands as threads or more, no band crosses a share: what a thread reads of
// its own share it wrote itself.
std::vector<std::pair<int, int>> CutBands(int rows, int count, int slots) {
  std::vector<std::pair<int, int>> bands;
  if (count < slots) {
    for (int b = 0; b < count; ++b) {
      bands.emplace_back(static_cast<int>(int64_t{rows} * b / count),
                         static_cast<int>(int64_t{rows} * (b + 1) / count));
    }
    return bands;
  }
  const int per = (count + slots - 1) / slots;
  for (int t = 0; t < slots; ++t) {
    const int s0 = static_cast<int>(int64_t{rows} * t / slots);
    const int s1 = static_cast<int>(int64_t{rows} * (t + 1) / slots);
    const int n = std::min(per, s1 - s0);
    for (int b = 0; b < n; ++b) {
      bands.emplace_back(s0 + (s1 - s0) * b / n, s0 + (s1 - s0) * (b + 1) / n);
    }
  }
  return bands;
}

}  // namespace

bool ConfiguredChains() {
  const char* value = std::getenv("VELMORA_CPU_CHAINS");
  return value == nullptr || std::strcmp(value, "off") != 0;
}

OpChain::OpChain(std::vector<std::shared_ptr<const CpuOp>> ops, int threads)
    : ops_(std::move(ops)), slots_(std::max(1, threads)) {
  std::map<int, int> writer;  // tensor -> operator of the chain
  op_begin_.push_back(0);
  for (size_t k = 0; k < ops_.size(); ++k) {
    const CpuOp& op = *ops_[k];
    const int rows = op.OutputRows();
    const int count = rows <= 0 ? 0 : std::clamp(op.RowBands(threads), 1, rows);
    // Each band belongs to the share its first row is in.
    int owner = 0;
    own_begin_.push_back(static_cast<int>(bands_.size()));
    for (const auto& [r0, r1] : CutBands(rows, count, slots_)) {
      while (owner + 1 < slots_ &&
             r0 >= static_cast<int>(int64_t{rows} * (owner + 1) / slots_)) {
        own_begin_.push_back(static_cast<int>(bands_.size()));
        ++owner;
      }
      Band band;
      band.op = static_cast<int>(k);
      band.r0 = r0;
      band.r1 = r1;
      band.deps_begin = static_cast<int>(deps_.size());
      for (size_t i = 0; i < op.inputs().size(); ++i) {
        const auto w = writer.find(op.inputs()[i]);
        if (w == writer.end()) continue;  // written before the chain runs
        const auto [lo, hi] = op.InputRows(i, band.r0, band.r1);
        for (int d = op_begin_[w->second]; d < op_begin_[w->second + 1]; ++d) {
          if (bands_[d].r0 < hi && bands_[d].r1 > lo) deps_.push_back(d);
        }
      }
      band.deps_end = static_cast<int>(deps_.size());
      bands_.push_back(band);
    }
    op_begin_.push_back(static_cast<int>(bands_.size()));
    while (++owner <= slots_) own_begin_.push_back(op_begin_.back());
    writer[op.output()] = static_cast<int>(k);
  }
  states_ = std::make_unique<BandState[]>(bands_.size());
  inputs_.resize(ops_.size());
  for (size_t k = 0; k < ops_.size(); ++k) {
    inputs_[k].resize(ops_[k]->inputs().size());
  }
  outputs_.resize(ops_.size());
}

bool OpChain::Ready(int band) const {
  const Band& b = bands_[band];
  for (int d = b.deps_begin; d < b.deps_end; ++d) {
    if (states_[deps_[d]].state.load(std::memory_order_acquire) != kDone) {
      return false;
    }
  }
  return true;
}

bool OpChain::TryRun(int band) {
  int expected = kFree;
  if (!states_[band].state.compare_exchange_strong(expected, kTaken,
                                                   std::memory_order_acq_rel,
                                                   std::memory_order_relaxed)) {
    return false;
  }
  const Band& b = bands_[band];
  ops_[b.op]->RunRows(inputs_[b.op].data(), outputs_[b.op], b.r0, b.r1);
  states_[band].state.store(kDone, std::memory_order_release);
  return true;
}

void OpChain::Walk(int slot) {
  const int slots = slots_;
  const int ops = static_cast<int>(ops_.size());
  const int count = static_cast<int>(bands_.size());
  // The bands of operator k that share `part` of the rows owns.
  auto own_begin = [&](int k, int part) {
    return own_begin_[k * (slots + 1) + part];
  };
  walkers_.fetch_add(1, std::memory_order_relaxed);
  int own_op = 0, own = own_begin(0, slot);
  int first = 0;  // every band before it is taken
  std::chrono::steady_clock::time_point idle_since;
  for (int idle = 0;;) {
    // The earliest own band nobody has taken yet.
    while (own_op < ops) {
      if (own >= own_begin(own_op, slot + 1)) {
        if (++own_op < ops) own = own_begin(own_op, slot);
        continue;
      }
      if (states_[own].state.load(std::memory_order_relaxed) == kFree) break;
      ++own;
    }
    // Any own band of that operator or the next ones that is ready: the
    // first band of a share waits for the last of the share above, while
    // the others read only what this thread wrote.
    bool ran = false;
    for (int k = own_op; k < std::min(ops, own_op + kOwnAhead) && !ran; ++k) {
      for (int b = k == own_op ? own : own_begin(k, slot);
           b < own_begin(k, slot + 1) && !ran; ++b) {
        ran = states_[b].state.load(std::memory_order_relaxed) == kFree &&
              Ready(b) && TryRun(b);
      }
    }
    if (!ran) {
      while (first < count &&
             states_[first].state.load(std::memory_order_relaxed) != kFree) {
        ++first;
      }
      if (first == count) {  // every band is taken, and ours are done
        walkers_.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
      // After a while idle, every band left: the earliest ones may all
      // wait for a thread that has lost its core, and bands further on
      // must not wait with them.
      const int end =
          idle >= kPauses
              ? count
              : op_begin_[std::min(ops, bands_[first].op + kLookAhead)];
      for (int b = first; b < end && !ran; ++b) {
        ran = states_[b].state.load(std::memory_order_relaxed) == kFree &&
              Ready(b) && TryRun(b);
      }
    }
    if (ran) {
      idle = 0;
    } else if (++idle < kPauses) {
      _mm_pause();
    } else {
      const auto now = std::chrono::steady_clock::now();
      if (idle == kPauses) idle_since = now;
      // A thread leaves only while another walks: a band is only ever held
      // by a walking thread, so the last one never waits for anything and
      // takes every band left.
      if (now - idle_since > kLeaveAfter) {
        int walkers = walkers_.load(std::memory_order_relaxed);
        while (walkers > 1 &&
               !walkers_.compare_exchange_weak(walkers, walkers - 1,
                                               std::memory_order_relaxed)) {
        }
        if (walkers > 1) return;
      }
      // What is awaited runs on a thread that may need this core.
      std::this_thread::yield();
    }
  }
}

void OpChain::RunBound(WorkerPool* pool) {
  if (pool == nullptr || pool->threads() == 1) {
    for (const Band& b : bands_) {
      ops_[b.op]->RunRows(inputs_[b.op].data(), outputs_[b.op], b.r0, b.r1);
    }
    return;
  }
  for (size_t i = 0; i < bands_.size(); ++i) {
    states_[i].state.store(kFree, std::memory_order_relaxed);
  }
  pool->Run(slots_, [&](int slot) { Walk(slot); });
}

}  // namespace tflite::gpu

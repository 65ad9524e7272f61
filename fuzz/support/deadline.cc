/*
 * Turns a phase that overruns into an abort by means of one detached thread. Deadlines arm and
 * disarm a single shared slot under a mutex, and each change wakes the thread to read it again. A
 * new arming therefore replaces the last one, and destroying a Deadline clears whatever is armed.
 */
#include "fuzz/support/deadline.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz/support/finding.h"

namespace velmora::fuzz {
namespace {

using Clock = std::chrono::steady_clock;

class Watchdog {
 public:
  static Watchdog& Get() {
    // Never destroyed: the thread runs until the process ends.
    static Watchdog* watchdog = new Watchdog;
    return *watchdog;
  }

  void Arm(const char* phase, std::chrono::seconds limit) {
    std::lock_guard<std::mutex> lock(mu_);
    phase_ = phase;
    limit_ = limit;
    due_ = Clock::now() + limit;
    armed_ = true;
    cv_.notify_all();
  }

  void Disarm() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  Watchdog() {
    std::thread([this] { Watch(); }).detach();
  }

  void Watch() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      if (!armed_) {
        cv_.wait(lock);
        continue;
      }
      // Arm() or Disarm() may take the lock just as the wait times out, so the flag and the
      // current due time are checked again before reporting.
      if (cv_.wait_until(lock, due_) == std::cv_status::timeout && armed_ &&
          Clock::now() >= due_) {
        Finding(std::string("HANG: ") + phase_ + " did not end within " +
                std::to_string(limit_.count()) + " s");
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  // Only the pointer is kept, so the phase string must outlive its arming, as a literal does.
  const char* phase_ = "";
  std::chrono::seconds limit_{0};
  Clock::time_point due_;
};

}  // namespace

Deadline::Deadline(const char* phase, std::chrono::seconds limit) {
  Watchdog::Get().Arm(phase, limit);
}

Deadline::~Deadline() { Watchdog::Get().Disarm(); }

void Deadline::Set(const char* phase, std::chrono::seconds limit) {
  Watchdog::Get().Arm(phase, limit);
}

std::chrono::seconds PhaseLimit() {
  static const std::chrono::seconds limit = [] {
    const char* value = std::getenv("VELMORA_FUZZ_DEADLINE_S");
    // Unset, non-numeric, zero or negative values give 60 s; "5" gives 5 s.
    const long seconds = value != nullptr ? std::atol(value) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 60);
  }();
  return limit;
}

}  // namespace velmora::fuzz

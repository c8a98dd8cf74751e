// Progress and cancellation of long calls: what the options of compile, check, collectives and
// the writers carry so a caller can show how far a call is and stop it early.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <string_view>

namespace loomwire {

// Progress - The caller's side

// Both members are optional; a default Progress costs a call nothing measurable. `report` is
// called on the calling thread with the stage under way ("placing", "checking", ...) and the
// share of that stage done, 0 to 1: once at 0 when a stage starts, every few thousand items of
// work while it runs, never more often than that, and once at 1 when it ends. The stage text
// lives only for the call. `cancel`, when set, is read (relaxed) at the same points and may be
// raised from any thread, from a signal handler, or from inside `report`: the call then stops
// within one poll interval and fails with ErrorKind::Cancelled, returning and writing nothing it
// made. A flag already raised when a call starts cancels it at its first poll.
struct Progress {
  std::function<void(std::string_view stage, double done)> report;
  const std::atomic<bool>* cancel = nullptr;

  // The cancel flag is raised.
  [[nodiscard]] bool cancelled() const noexcept {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
  }
  // Neither a callback nor a flag: nothing to report and nothing to poll.
  [[nodiscard]] bool idle() const noexcept { return !report && cancel == nullptr; }
};

// Items of work (placements, programs, transfers, bytes written / 1024) between two polls.
inline constexpr std::uint64_t PROGRESS_POLL_ITEMS = 4096;

// Progress - Inside a long call

// One stage of a call: counts its items of work and, every PROGRESS_POLL_ITEMS of them, reports
// the share done and reads the cancel flag. With an idle Progress, advance is one add and one
// compare. `total` is the stage's expected items (0: unknown, reported as 0 until the end);
// counts past it report 1.
class ProgressStage {
 public:
  ProgressStage(const Progress& progress, std::string_view stage, std::uint64_t total)
      : progress_(progress), stage_(stage), total_(total) {
    if (progress_.idle()) {
      next_ = std::numeric_limits<std::uint64_t>::max();
    } else {
      send(0);
      next_ = PROGRESS_POLL_ITEMS;
    }
  }

  // Adds `items` of work done; false once the cancel flag is raised (read every
  // PROGRESS_POLL_ITEMS items).
  [[nodiscard]] bool advance(std::uint64_t items = 1) {
    done_ += items;
    if (done_ < next_) return true;
    next_ = done_ + PROGRESS_POLL_ITEMS;
    send(total_ == 0 ? 0.0 : static_cast<double>(done_) / static_cast<double>(total_));
    stopped_ = stopped_ || progress_.cancelled();
    return !stopped_;
  }

  // Reports the stage whole; false when the cancel flag is raised.
  [[nodiscard]] bool finish() {
    if (!progress_.idle()) send(1.0);
    stopped_ = stopped_ || progress_.cancelled();
    return !stopped_;
  }

  // A poll of this stage found the cancel flag raised.
  [[nodiscard]] bool stopped() const noexcept { return stopped_; }

 private:
  void send(double share) const {
    if (progress_.report) progress_.report(stage_, share < 1.0 ? share : 1.0);
  }

  const Progress& progress_;
  std::string_view stage_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t next_ = 0;
  bool stopped_ = false;
};

}  // namespace loomwire

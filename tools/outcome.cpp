#include "outcome.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string_view>
#include <vector>

#include "loomwire/formats.hpp"
#include "render.hpp"

namespace loomwire::tool {

Failure library_failure(const ExchangeError& error) { return {to_string(error), describe(error)}; }

Failure library_failure(const ExchangeError& error, std::string message) {
  return {to_string(error), std::move(message)};
}

Failure input_failure(std::string message) { return {std::string(INPUT_FORM), std::move(message)}; }

Failure output_failure(std::string message) {
  return {std::string(OUTPUT_FORM), std::move(message)};
}

int report_failure(const Failure& failure, const Output& output) {
  clear_progress_line();
  if (output.json) {
    // Strings are written as valid JSON whatever bytes they hold, so a failure always reaches
    // standard output as JSON.
    std::string out = "{\"error\":";
    append_json_string(out, failure.form);
    out += ",\"message\":";
    append_json_string(out, failure.message);
    output.out << out << "}\n";
  } else if (failure.form == INPUT_FORM || failure.form == OUTPUT_FORM) {
    output.err << Style{output.color}.paint("error: ", "1;31") << failure.message << '\n';
  } else {
    output.err << Style{output.color}.paint("error: ", "1;31") << failure.form << '\n'
               << "  " << failure.message << '\n';
  }
  return STATUS_FAILED;
}

namespace {

Failure cannot_write(const std::string& path, int reason) {
  return output_failure("cannot write " + echo_token(path, 200) + ": " +
                        (reason != 0 ? std::strerror(reason) : "write failed"));
}

// The temporaries being written, so an interrupt removes them before the process ends. Signal
// handlers may only touch lock-free atomics and call async-signal-safe functions (unlink), so the
// names live in fixed buffers claimed through an atomic flag.
constexpr std::size_t PENDING_SLOTS = 8;
constexpr std::size_t PENDING_NAME_BYTES = 4096;
struct PendingTemporary {
  std::atomic<bool> claimed{false};  // the slot belongs to a writer
  std::atomic<bool> used{false};     // and its name is whole
  std::array<char, PENDING_NAME_BYTES> name{};
};
std::array<PendingTemporary, PENDING_SLOTS> pending_temporaries;

// Raised by the first SIGINT or SIGTERM inside a CancellableWork; read by the library's polls.
std::atomic<bool> interrupt_flag{false};
// How many CancellableWork are alive (the commands nest none, but count all the same).
std::atomic<int> cancellable_depth{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void remove_temporaries_and_stop(int signal_number) {
  // Work that polls the flag stops by itself and removes what it was writing; once the flag is
  // up, a second signal takes the short way.
  if (cancellable_depth.load() > 0 && !interrupt_flag.exchange(true)) return;
  for (PendingTemporary& slot : pending_temporaries) {
    if (slot.used.load()) static_cast<void>(unlink(slot.name.data()));
  }
  // The default action then ends the process as the signal would have, status included.
  static_cast<void>(std::signal(signal_number, SIG_DFL));
  static_cast<void>(std::raise(signal_number));
}

// Holds one temporary's name in a slot for as long as it exists; no slot (more than
// PENDING_SLOTS files at once) only means an interrupt leaves that temporary behind.
class PendingName {
 public:
  explicit PendingName(const std::string& name) {
    if (name.size() >= PENDING_NAME_BYTES) return;
    for (PendingTemporary& candidate : pending_temporaries) {
      bool free = false;
      if (!candidate.claimed.compare_exchange_strong(free, true)) continue;
      std::copy(name.begin(), name.end(), candidate.name.begin());
      candidate.name[name.size()] = '\0';
      candidate.used.store(true);
      slot_ = &candidate;
      return;
    }
  }
  PendingName(const PendingName&) = delete;
  PendingName& operator=(const PendingName&) = delete;
  PendingName(PendingName&&) = delete;
  PendingName& operator=(PendingName&&) = delete;
  ~PendingName() {
    if (slot_ == nullptr) return;
    slot_->used.store(false);
    slot_->claimed.store(false);
  }

 private:
  PendingTemporary* slot_ = nullptr;
};

}  // namespace

CancellableWork::CancellableWork() { cancellable_depth.fetch_add(1); }
CancellableWork::~CancellableWork() { cancellable_depth.fetch_sub(1); }

bool interrupted() noexcept { return interrupt_flag.load(); }

namespace {

// The one progress line of the process.
class ProgressLine {
 public:
  void report(std::string_view stage, double done) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    if (stage != stage_) {
      stage_ = stage;
      started_ = now;
      drawn_ = Clock::time_point{};
    }
    if (done >= 1.0) {
      clear();
      return;
    }
    if (now - drawn_ < std::chrono::milliseconds(100)) return;
    drawn_ = now;
    std::string text = stage_ + " " + std::to_string(static_cast<int>(done * 100.0)) + "%";
    const double elapsed = std::chrono::duration<double>(now - started_).count();
    // An estimate from the first hundredth of a stage, or its first second, is mostly noise.
    if (done >= 0.01 && elapsed >= 1.0) {
      const long long left = std::llround(elapsed * (1.0 - done) / done);
      if (left >= 120) {
        text += " (about " + std::to_string((left + 30) / 60) + " min left)";
      } else if (left >= 1) {
        text += " (about " + std::to_string(left) + " s left)";
      } else {
        text += " (under a second left)";
      }
    }
    draw(text);
  }

  void clear() {
    if (width_ == 0 || err_ == nullptr) return;
    *err_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
    width_ = 0;
  }

  std::ostream* err_ = nullptr;

 private:
  void draw(const std::string& text) {
    *err_ << '\r' << text;
    if (text.size() < width_) *err_ << std::string(width_ - text.size(), ' ');
    *err_ << std::flush;
    width_ = std::max(width_, text.size());
  }

  std::string stage_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point drawn_;
  std::size_t width_ = 0;
};

ProgressLine progress_line;
Progress shared_progress{.report = nullptr, .cancel = &interrupt_flag};

}  // namespace

const Progress& tool_progress() { return shared_progress; }

void show_progress_line(std::ostream& err) {
  progress_line.err_ = &err;
  shared_progress.report = [](std::string_view stage, double done) {
    progress_line.report(stage, done);
  };
}

void clear_progress_line() { progress_line.clear(); }

void remove_temporaries_on_interrupt() {
  static_cast<void>(std::signal(SIGINT, remove_temporaries_and_stop));
  static_cast<void>(std::signal(SIGTERM, remove_temporaries_and_stop));
}

std::optional<Failure> write_file(const std::string& path,
                                  const std::function<bool(std::ostream&)>& write) {
  // A hidden name beside the file, so the rename stays within one file system.
  const std::filesystem::path target(path);
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  const std::string pattern = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  errno = 0;
  const int descriptor = mkstemp(name.data());
  if (descriptor < 0) return cannot_write(path, errno);
  const std::string temporary(name.data());
  const PendingName pending(temporary);
  // The permissions a plain redirection would give.
  const mode_t mask = umask(0);
  umask(mask);
  const int made = fchmod(descriptor, static_cast<mode_t>(0666U & ~mask));
  close(descriptor);
  const auto fail = [&temporary, &path](int reason) {
    // Best effort: the failure reported is the write's, not the removal's.
    static_cast<void>(std::remove(temporary.c_str()));
    return cannot_write(path, reason);
  };
  if (made != 0) return fail(errno);
  std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
  errno = 0;
  const bool written = file && write(file);
  if (written) file.close();
  if (!written || !file) return fail(errno);
  // Interrupted while it was written: it is not put in place, whole or not.
  if (interrupted()) return fail(EINTR);
  if (std::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  return std::nullopt;
}

std::optional<Failure> write_text_file(const std::string& path, std::string_view text) {
  return write_file(path, [text](std::ostream& file) {
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    return static_cast<bool>(file);
  });
}

std::optional<Failure> write_result(const Output& output,
                                    const std::function<void(std::ostream&)>& write) {
  const std::string& path = output.result_path;
  if (path.empty() || path == "-") {
    write(output.out);
    return std::nullopt;
  }
  return write_file(path, [&write](std::ostream& file) {
    write(file);
    return static_cast<bool>(file);
  });
}

int finish_output(std::ostream& out, std::ostream& err, int status) {
  errno = 0;
  out.flush();
  if (out) return status;
  const int reason = errno;
  err << "error: cannot write standard output"
      << (reason != 0 ? std::string(": ") + std::strerror(reason) : std::string()) << '\n';
  return STATUS_FAILED;
}

std::optional<Failure> standard_input_problem() {
  struct stat status{};
  if (fstat(STDIN_FILENO, &status) == 0 && S_ISDIR(status.st_mode))
    return input_failure("standard input is a directory; give a file or a pipe");
  return std::nullopt;
}

std::string echo_token(std::string_view text, std::size_t limit) {
  return echo_text(text, limit, "\\\"");
}

}  // namespace loomwire::tool

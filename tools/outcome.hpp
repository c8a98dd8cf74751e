// How every command ends: one exit-status rule, failures as values with a short form and a
// sentence, and the one place that prints them (standard error, or standard output as JSON).
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "loomwire/error.hpp"
#include "loomwire/pictures.hpp"
#include "loomwire/progress.hpp"

namespace loomwire::tool {

// The exit statuses of every command: done; understood but cannot be served (a library error,
// input data that cannot be read or is malformed, output that cannot be written); the command
// line is wrong.
inline constexpr int STATUS_DONE = 0;
inline constexpr int STATUS_FAILED = 1;
inline constexpr int STATUS_USAGE = 2;
// Stopped by SIGINT or SIGTERM during work the library could cancel (128 + SIGINT, as a shell
// reports an interrupted command); nothing was written.
inline constexpr int STATUS_INTERRUPTED = 130;

// The forms of failures that come from outside the library.
inline constexpr std::string_view INPUT_FORM = "Input";  // unreadable or malformed input data
inline constexpr std::string_view OUTPUT_FORM =
    "Output";  // a file or stream that cannot be written

struct Failure {
  std::string form;     // the library error's debug form (`Count(0)`), or INPUT_FORM/OUTPUT_FORM
  std::string message;  // a sentence for people, naming the option, its value and the rule
  friend bool operator==(const Failure&, const Failure&) = default;
};

// A library error with its general sentence, or with `message` that says more.
[[nodiscard]] Failure library_failure(const ExchangeError& error);
[[nodiscard]] Failure library_failure(const ExchangeError& error, std::string message);
[[nodiscard]] Failure input_failure(std::string message);
[[nodiscard]] Failure output_failure(std::string message);

// Where a command's output goes and how it is shaped.
struct Output {
  std::ostream& out;
  std::ostream& err;
  bool json = false;
  bool color = false;
  std::string svg_path;    // when set, the report's timeline picture is also written to this file
  std::string trace_path;  // when set, the report's programs are also written here as a trace
  // When set (-o FILE), the command's result goes to this file instead of `out`; failures are
  // still reported on `out` or `err` as usual. The braces keep initializers that stop before it
  // free of missing-initializer warnings.
  std::string result_path{};  // NOLINT(readability-redundant-member-init)
  // The window of tiles and cycles the --svg and --trace pictures keep (compile's --tiles and
  // --cycles) and how the trace adds up (--trace-group, --trace-bucket).
  TraceOptions pictures{};  // NOLINT(readability-redundant-member-init)
};

// With JSON output `{"error": form, "message": message}` on standard output, otherwise on
// standard error `error: form` and the message indented below it, or `error: message` alone for
// failures outside the library. Returns STATUS_FAILED.
int report_failure(const Failure& failure, const Output& output);

// Writes a file with `write` (false when it failed) to a new file in the same directory, renamed
// over `path` once whole and closed. On any failure the new file is removed, so the path is left as
// it was (absent, or its earlier content), never truncated or half written; an interrupt while it
// is written removes it too (see remove_temporaries_on_interrupt). Nothing on success; otherwise an
// Output failure naming the path and the system's reason.
[[nodiscard]] std::optional<Failure> write_file(const std::string& path,
                                                const std::function<bool(std::ostream&)>& write);

// Writes `text` to the file at `path` as write_file does.
[[nodiscard]] std::optional<Failure> write_text_file(const std::string& path,
                                                     std::string_view text);

// Writes a command's result with `write`: to `output.out`, or with a result path as write_file
// does.
[[nodiscard]] std::optional<Failure> write_result(const Output& output,
                                                  const std::function<void(std::ostream&)>& write);

// Makes SIGINT and SIGTERM remove the temporaries of files being written before the process ends
// as the signal would end it. The tool calls it once at start. Inside a CancellableWork the first
// such signal only raises the cancel flag of tool_progress(): the library call under way stops
// at its next poll, the command unwinds (every temporary removed, nothing renamed into place)
// and the tool exits STATUS_INTERRUPTED; a second signal ends the process at once as above.
void remove_temporaries_on_interrupt();

// Marks a command's work as cancellable for as long as it lives: every long library call in it
// passes tool_progress() in its options.
class CancellableWork {
 public:
  CancellableWork();
  CancellableWork(const CancellableWork&) = delete;
  CancellableWork& operator=(const CancellableWork&) = delete;
  CancellableWork(CancellableWork&&) = delete;
  CancellableWork& operator=(CancellableWork&&) = delete;
  ~CancellableWork();
};

// A signal raised the cancel flag: the command is to stop with STATUS_INTERRUPTED.
[[nodiscard]] bool interrupted() noexcept;

// What the commands pass to the library: the progress line's callback (when shown) and the
// interrupt's cancel flag.
[[nodiscard]] const Progress& tool_progress();

// Shows one updating line on `err` for the stages the library reports: the stage, its share
// done and, once it can be told, an estimate of the time left ("placing 42% (about 12 s left)"),
// redrawn in place with a carriage return at most ten times a second and cleared when a stage
// ends. Called once at start when standard error is a terminal or with --progress.
void show_progress_line(std::ostream& err);
// Clears the line, so other text starts at the left; nothing when none is shown.
void clear_progress_line();

// Flushes `out` (standard output); when it cannot be written, says so on `err` and turns `status`
// into STATUS_FAILED, so no output is ever lost without a word.
[[nodiscard]] int finish_output(std::ostream& out, std::ostream& err, int status);

// An Input failure when the process's standard input is a directory, which reads as nothing.
[[nodiscard]] std::optional<Failure> standard_input_problem();

// `text` cut to `limit` characters (with "..." after a cut) and with every byte outside printable
// ASCII written as \xNN, for echoing input back in messages.
[[nodiscard]] std::string echo_token(std::string_view text, std::size_t limit = 32);

}  // namespace loomwire::tool

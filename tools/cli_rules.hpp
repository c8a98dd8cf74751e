// The rules every command of the tool follows on the command line, in one place so that each
// command adopts them with one call: numbers shown as NUMBER or ADDRESS with their defaults, file
// names that cannot be empty, the options several commands share (--json, -o, --svg, --trace),
// one-line usage errors that point at the command's help, unknown commands with the nearest one
// suggested, and the exit status rule. CommandLine is what each command file adds its commands
// to, so that main.cpp only assembles them.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "numbers.hpp"
#include "outcome.hpp"

namespace loomwire::tool {

// What the help shows after a numeric option: a count or tile, or a byte address.
enum class NumberKind : std::uint8_t { Number, Address };

// The footer of the tool's --help: number syntax, output layout, exit statuses, JSON errors.
inline constexpr std::string_view EXIT_STATUS_HELP =
    "Exit status: 0 done; 1 the request was understood but cannot be served (a library error,\n"
    "input data that cannot be read or is malformed, output that cannot be written); 2 the\n"
    "command line is wrong; 130 interrupted, nothing written. With --json a failure prints\n"
    "{\"error\": FORM, \"message\": TEXT} on standard output.";

// The value of a number option as T, or CLI::ValidationError naming the option and the range.
template <class T>
T parsed_or_throw(const std::string& name, const std::string& text) {
  const std::optional<T> value = parse_number<T>(text);
  if (!value) {
    throw CLI::ValidationError(name, "expected a number from " +
                                         std::to_string(std::numeric_limits<T>::min()) + " to " +
                                         std::to_string(std::numeric_limits<T>::max()) +
                                         " in decimal or 0x hex, got \"" + text + "\"");
  }
  return *value;
}

namespace detail {
inline CLI::Option* shown_as(CLI::Option* option, NumberKind kind, std::string_view shown_default) {
  option->type_name(kind == NumberKind::Address ? "ADDRESS" : "NUMBER");
  if (!shown_default.empty()) option->default_str(std::string(shown_default));
  return option;
}
// A number option whose text is parsed as T into `target`, a T or an optional T.
template <class T, class Target>
CLI::Option* number_option(CLI::App& app, const std::string& name, Target& target,
                           const std::string& help, NumberKind kind,
                           std::string_view shown_default) {
  return shown_as(
      app.add_option_function<std::string>(
          name,
          [&target, name](const std::string& text) { target = parsed_or_throw<T>(name, text); },
          help),
      kind, shown_default);
}
}  // namespace detail

// A number option or positional: decimal or 0x hex, checked against T; `shown_default` is what
// --help shows when the option is left out.
template <class T>
CLI::Option* number(CLI::App& app, const std::string& name, T& target, const std::string& help,
                    NumberKind kind = NumberKind::Number, std::string_view shown_default = "") {
  return detail::number_option<T>(app, name, target, help, kind, shown_default);
}
template <class T>
CLI::Option* number(CLI::App& app, const std::string& name, std::optional<T>& target,
                    const std::string& help, NumberKind kind = NumberKind::Number,
                    std::string_view shown_default = "") {
  return detail::number_option<T>(app, name, target, help, kind, shown_default);
}
template <class T>
CLI::Option* numbers(CLI::App& app, const std::string& name, std::vector<T>& target,
                     const std::string& help) {
  return detail::shown_as(app.add_option_function<std::vector<std::string>>(
                              name,
                              [&target, name](const std::vector<std::string>& texts) {
                                for (const std::string& text : texts)
                                  target.push_back(parsed_or_throw<T>(name, text));
                              },
                              help),
                          NumberKind::Number, "");
}

// A file-name option or positional; an empty name is a usage error.
CLI::Option* file_option(CLI::App& app, const std::string& name, std::string& target,
                         const std::string& help);

// The tool's command line as the command files build it. Each file adds its commands with
// add_command, leaving the action that runs a command once the line is parsed, and takes the
// options several commands share from here; main.cpp builds the Output from them and runs the
// action of the command given.
class CommandLine {
 public:
  // What a command does once its options are parsed: reads `in` when it takes standard input,
  // prints through `output`, and returns the exit status.
  using Action = std::function<int(std::istream& in, const Output& output)>;

  // Adds the command `name` (with its one-line description) to `app`; `action` runs when it is
  // the command given.
  CLI::App* add_command(CLI::App& app, const std::string& name, const std::string& description,
                        Action action);

  // --json: JSON instead of text, errors too.
  void add_json_flag(CLI::App& command);
  // -o, --output FILE: the result goes to FILE, whole or not at all.
  void add_result_option(CLI::App& command);
  // --svg FILE: the programs' timeline as an SVG beside the output.
  void add_svg_option(CLI::App& command);
  // --trace FILE: the programs as a trace beside the output; --trace-group N and --trace-bucket
  // CYCLES aggregate it (each needs --trace).
  void add_trace_option(CLI::App& command);
  // --tiles A..B and --cycles C..D: the window the --svg and --trace pictures keep; either needs
  // --svg or --trace (a usage error otherwise).
  void add_picture_window_options(CLI::App& command);

  // Ends every command's help with the exit-status rule, once: a command that states its own
  // (check's 0 means the set holds) keeps it. Called when every command is added.
  void end_helps_with_exit_status();

  // Where the command given prints: `out` and `err`, shaped by the shared options.
  [[nodiscard]] Output output(std::ostream& out, std::ostream& err, bool color) const;

  // Runs the action of the command that was parsed; STATUS_DONE when none was.
  int run(std::istream& in, const Output& output) const;

 private:
  bool json_ = false;
  std::string svg_path_;
  std::string trace_path_;
  std::string result_path_;
  TraceOptions pictures_;
  std::vector<std::pair<CLI::App*, Action>> commands_;
};

// When the first word of the command line that is not an option names no command of `app`,
// `unknown command 'p2pp'` with the nearest command suggested; nothing otherwise. `global_values`
// lists the tool's options that take a value, whose value is not a command.
[[nodiscard]] std::optional<std::string> unknown_command(
    const CLI::App& app, const std::vector<std::string>& arguments,
    const std::vector<std::string>& global_values);

// Prints a usage error as one line and `see 'loomwire COMMAND --help'` for the command being
// parsed, and returns STATUS_USAGE.
int usage_error(const CLI::App& app, const std::string& message, std::ostream& err);

}  // namespace loomwire::tool

// The rules every command of the tool follows on the command line, in one place so that each
// command adopts them with one call: numbers shown as NUMBER or ADDRESS with their defaults, file
// names that cannot be empty, the --json, --svg and --trace options, one-line usage errors that
// point at the command's help, unknown commands with the nearest one suggested, and the exit
// status rule.
#pragma once

#include <CLI/CLI.hpp>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "numbers.hpp"

namespace loomwire::tool {

// What the help shows after a numeric option: a count or tile, or a byte address.
enum class NumberKind : std::uint8_t { Number, Address };

// The footer of the tool's --help: number syntax, output layout, exit statuses, JSON errors.
inline constexpr std::string_view EXIT_STATUS_HELP =
    "Exit status: 0 done; 1 the request was understood but cannot be served (a library error,\n"
    "input data that cannot be read or is malformed, output that cannot be written); 2 the\n"
    "command line is wrong. With --json a failure prints {\"error\": FORM, \"message\": TEXT} on\n"
    "standard output.";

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
}  // namespace detail

// A number option or positional: decimal or 0x hex, checked against T; `shown_default` is what
// --help shows when the option is left out.
template <class T>
CLI::Option* number(CLI::App& app, const std::string& name, T& target, const std::string& help,
                    NumberKind kind = NumberKind::Number, std::string_view shown_default = "") {
  return detail::shown_as(
      app.add_option_function<std::string>(
          name, [&target, name](const std::string& text) { target = parsed_or_throw<T>(name, text); },
          help),
      kind, shown_default);
}
template <class T>
CLI::Option* number(CLI::App& app, const std::string& name, std::optional<T>& target,
                    const std::string& help, NumberKind kind = NumberKind::Number,
                    std::string_view shown_default = "") {
  return detail::shown_as(
      app.add_option_function<std::string>(
          name, [&target, name](const std::string& text) { target = parsed_or_throw<T>(name, text); },
          help),
      kind, shown_default);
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

// The options that every command printing programs or values shares.
void add_json_flag(CLI::App& command, bool& json);
void add_svg_option(CLI::App& command, std::string& path);
void add_trace_option(CLI::App& command, std::string& path);

// Levenshtein distance, for suggesting the nearest command.
[[nodiscard]] std::size_t edit_distance(std::string_view a, std::string_view b);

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

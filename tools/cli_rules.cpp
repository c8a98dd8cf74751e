/*
 * Builds the options that commands share, runs the command that was parsed and words usage errors.
 * Option callbacks check their text during parsing and write through references, so their targets
 * and the CommandLine must stay in place until parsing is done. Commands are added first, then the
 * helps are completed and the line is parsed; only after that do output and run have something to
 * read. The shared options fill single members, whichever command they were given to.
 * unknown_command and usage_error both draw their spelling suggestions from nearest_name.
 */
#include "cli_rules.hpp"

#include <algorithm>
#include <ostream>
#include <string_view>
#include <vector>

#include "loomwire/error.hpp"
#include "outcome.hpp"
#include "picture_commands.hpp"

namespace loomwire::tool {

// The callback keeps a reference to target but its own copy of name, since it runs during parsing,
// when the caller's name string may be gone.
CLI::Option* file_option(CLI::App& app, const std::string& name, std::string& target,
                         const std::string& help) {
  return app
      .add_option_function<std::string>(
          name,
          [&target, name](const std::string& text) {
            // Commands read an empty path as an option that was not given, so an empty name is
            // refused here instead of being silently ignored.
            if (text.empty()) throw CLI::ValidationError(name, "a file name cannot be empty");
            target = text;
          },
          help)
      ->type_name("FILE");
}

CLI::App* CommandLine::add_command(CLI::App& app, const std::string& name,
                                   const std::string& description, Action action) {
  CLI::App* command = app.add_subcommand(name, description);
  // CLI11 owns the subcommand and this list holds a bare pointer to it, so app must outlive every
  // use of the list.
  commands_.emplace_back(command, std::move(action));
  return command;
}

void CommandLine::add_json_flag(CLI::App& command) {
  command.add_flag("--json", json_, "print JSON instead of text (errors too, on standard output)");
}

void CommandLine::add_result_option(CLI::App& command) {
  file_option(command, "-o,--output", result_path_,
              "write the result to FILE instead of standard output (whole or not at all)");
}

void CommandLine::add_svg_option(CLI::App& command) {
  file_option(command, "--svg", svg_path_, "also draw the programs' timeline as an SVG into FILE");
}

void CommandLine::add_trace_option(CLI::App& command) {
  CLI::Option* trace =
      file_option(command, "--trace", trace_path_,
                  "also write the programs as a trace (Trace Event Format JSON; one cycle shown as "
                  "one microsecond) into FILE");
  number(command, "--trace-group", pictures_.group,
         "aggregate the trace: N tiles per track, each slice counting the tile-cycles of each "
         "activity (with --trace)")
      ->check([](const std::string& text) {
        // Text that does not parse gives an empty optional, which is not equal to 0. Only a real
        // zero is refused here; malformed text is left to the option's own callback, which names
        // the accepted range.
        return parse_number<std::uint32_t>(text) == 0U
                   ? std::string("--trace-group 0: a track holds at least one tile")
                   : std::string();
      })
      ->needs(trace);
  number(command, "--trace-bucket", pictures_.bucket,
         "aggregate the trace into buckets of CYCLES cycles per track (with --trace)")
      ->type_name("CYCLES")
      ->check([](const std::string& text) {
        return parse_number<std::uint64_t>(text) == 0U
                   ? std::string("--trace-bucket 0: a bucket holds at least one cycle")
                   : std::string();
      })
      ->needs(trace);
}

void CommandLine::add_picture_window_options(CLI::App& command) {
  // The inner callback copies name, largest and what because it runs after this function has
  // returned. It may refer to target, since that is a member of this CommandLine.
  const auto range_option = [&command](const std::string& name, std::optional<NumberRange>& target,
                                       std::uint64_t largest, const std::string& what,
                                       const std::string& help) {
    return command
        .add_option_function<std::string>(
            name,
            [&target, name, largest, what](const std::string& text) {
              target = number_range(text, largest);
              if (!target) {
                throw CLI::ValidationError(
                    name, "\"" + text + "\" is not a range A..B of " + what + " with A <= B");
              }
            },
            help)
        ->type_name(name == "--tiles" ? "A..B" : "C..D");
  };
  // The largest tile, 0xFFFF, is 65535, the highest number that fits in 16 bits.
  range_option("--tiles", pictures_.window.tiles, 0xFFFF, "tiles 0 to 65535",
               "keep only the tiles A..B, inclusive, in the --svg and --trace pictures (logical "
               "numbers where the set has them)");
  range_option("--cycles", pictures_.window.cycles, UINT64_MAX, "cycles",
               "keep only the cycles C..D, inclusive, in the --svg and --trace pictures");
  // Waits until the whole command is parsed, so the order of the options does not matter. A
  // needs() on each picture option would demand both, while either one is enough. CLI11 holds one
  // such callback per command, so a command that sets its own after this call replaces this check.
  command.parse_complete_callback([&command, this] {
    const bool window = pictures_.window.tiles || pictures_.window.cycles;
    if (window && svg_path_.empty() && trace_path_.empty()) {
      // When both windows were given the message names --tiles; if it was not given, window can
      // only be true because of --cycles.
      throw CLI::ValidationError(
          command.get_option("--tiles")->count() > 0 ? "--tiles" : "--cycles",
          "windows the --svg and --trace pictures; give --svg FILE or --trace FILE");
    }
  });
}

void CommandLine::end_helps_with_exit_status() {
  for (const auto& [command, action] : commands_) {
    // The appended text contains the words searched for, so a second call changes nothing.
    if (command->get_footer().find("Exit status:") == std::string::npos)
      command->footer(command->get_footer() +
                      "\nExit status: 0 done, 1 cannot be served, 2 usage.");
  }
}

// Takes the shared fields as they stand, so it must be called after parsing; before that json_ is
// false and the paths are empty.
Output CommandLine::output(std::ostream& out, std::ostream& err, bool color) const {
  return Output{out, err, json_, color, svg_path_, trace_path_, result_path_, pictures_};
}

int CommandLine::run(std::istream& in, const Output& output) const {
  for (const auto& [command, action] : commands_) {
    if (command->parsed()) return action(in, output);
  }
  return STATUS_DONE;
}

std::optional<std::string> unknown_command(const CLI::App& app,
                                           const std::vector<std::string>& arguments,
                                           const std::vector<std::string>& global_values) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Steps over a global option together with its value when the two are separate words. A value
    // joined with "=" makes a single argument that starts with "-", which the next test skips.
    if (std::find(global_values.begin(), global_values.end(), argument) != global_values.end()) {
      ++i;
      continue;
    }
    if (argument.starts_with("-")) continue;
    std::vector<std::string_view> names;
    // The empty filter asks CLI11 for all subcommands; without an argument the call would return
    // only those already parsed.
    for (const CLI::App* command : app.get_subcommands({})) {
      if (command->get_name() == argument) return std::nullopt;
      names.emplace_back(command->get_name());
    }
    std::string message = "unknown command '" + echo_token(argument) + "'";
    if (const auto nearest = nearest_name(argument, names)) {
      // Reached only when no command name is close enough to suggest.
      message += "; did you mean '" + std::string(*nearest) + "'?";
    } else if (argument == "help") {
      message += "; did you mean 'loomwire --help'?";
    }
    return message;
  }
  return std::nullopt;
}

namespace {

// For an option the command does not have ("The following argument was not expected: --jsn"),
// the nearest of its own long options and the tool's ("; did you mean '--json'?"), or nothing.
std::string option_suggestion(const CLI::App& app, const CLI::App& command,
                              std::string_view first_line) {
  // This matches CLI11's own wording. If the phrase is not found, the error is still printed, only
  // without a suggestion.
  static constexpr std::string_view NOT_EXPECTED = "not expected: ";
  const std::size_t at = first_line.find(NOT_EXPECTED);
  if (at == std::string_view::npos) return "";
  std::string_view unexpected = first_line.substr(at + NOT_EXPECTED.size());
  // find returns npos, the largest value, when a character is missing, so min picks whichever end
  // comes first and keeps the whole text when there is neither. "--jsn=1" becomes "--jsn".
  unexpected = unexpected.substr(0, std::min(unexpected.find(' '), unexpected.find('=')));
  if (!unexpected.starts_with("--") || unexpected.size() < 3) return "";
  std::vector<std::string> names;
  // When no command was parsed, both pointers are the same app and its names are simply listed
  // twice.
  for (const CLI::App* owner : {&command, &app}) {
    for (const CLI::Option* option : owner->get_options()) {
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
  }
  // The views point into names, so names must not change from here on.
  const std::vector<std::string_view> views(names.begin(), names.end());
  const auto nearest = nearest_name(unexpected, views);
  return nearest ? "; did you mean '" + std::string(*nearest) + "'?" : "";
}

}  // namespace

int usage_error(const CLI::App& app, const std::string& message, std::ostream& err) {
  const CLI::App* failed = &app;
  // Without a filter this returns the parsed subcommands. The last one wins, and with none the
  // help pointed to is the tool's own, "loomwire --help".
  for (const CLI::App* command : app.get_subcommands()) failed = command;
  // Usage errors echo the command line's own words; a terminal must never act on control bytes
  // among them.
  const std::string first_line = echo_text(message.substr(0, message.find('\n')));
  err << "error: " << first_line << option_suggestion(app, *failed, first_line) << '\n'
      << "see 'loomwire" << (failed == &app ? "" : " " + failed->get_name()) << " --help'\n";
  return STATUS_USAGE;
}

}  // namespace loomwire::tool

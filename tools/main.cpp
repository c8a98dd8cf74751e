// loomwire: plans, host programs, disassembly, whole exchanges and the JSON Lines batch interface
// on the command line. This file only assembles the tool: each command group adds its commands
// from its own file (<group>_commands.cpp, batch.cpp), the rules every command follows on the
// command line are in cli_rules.cpp.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "assemble_commands.hpp"
#include "batch.hpp"
#include "check_commands.hpp"
#include "cli_rules.hpp"
#include "collective_commands.hpp"
#include "compile_commands.hpp"
#include "host_commands.hpp"
#include "loomwire/loomwire.hpp"
#include "outcome.hpp"
#include "picture_commands.hpp"
#include "plan_commands.hpp"
#include "rebind_commands.hpp"
#include "topology_commands.hpp"

namespace {

bool wants_color(const std::string& mode) {
  if (mode == "always") return true;
  if (mode == "never") return false;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  return isatty(STDOUT_FILENO) != 0;
}

int run(int argc, char** argv) {
  namespace tool = loomwire::tool;
  CLI::App app{"loomwire: exchange code for the T1472 tile processor"};
  app.set_version_flag("--version", std::string("loomwire ") + loomwire::VERSION);
  app.require_subcommand(1);
  app.fallthrough();
  std::string color_mode = "auto";
  bool verbose = false;
  bool progress = false;
  app.add_option("--color", color_mode, "colour the output: auto, always or never")
      ->capture_default_str()
      ->check(CLI::IsMember({"auto", "always", "never"}));
  app.add_flag("--verbose", verbose, "write the library's diagnostic events to standard error");
  app.add_flag("--progress", progress,
               "show the progress line of compile, check and collective on standard error even "
               "when it is not a terminal");
  app.footer(
      "Numbers (NUMBER, ADDRESS) are decimal or 0x hex. Programs are printed one word per line:\n"
      "index, the cycles it occupies on the tile's timeline (start..end, or @cycle for untimed\n"
      "words), the word and its disassembly. Run 'loomwire COMMAND --help' for a command's\n"
      "options.\n" +
      std::string(tool::EXIT_STATUS_HELP));

  // The commands, in the order --help lists them.
  tool::CommandLine line;
  tool::add_plan_commands(app, line);      // p2p, multicast
  tool::add_host_commands(app, line);      // host-to-tile, tile-to-host, command-read
  tool::add_assemble_commands(app, line);  // decode, assemble
  tool::add_topology_commands(app, line);  // topology, route
  tool::add_timeline_command(app, line);
  tool::add_compile_commands(app, line);  // compile, pattern
  tool::add_rebind_command(app, line);
  tool::add_collective_command(app, line);
  tool::add_check_command(app, line);
  tool::add_batch_command(app, line);

  line.end_helps_with_exit_status();

  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (const auto unknown = tool::unknown_command(app, arguments, {"--color"}))
    return tool::usage_error(app, *unknown, std::cerr);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return tool::finish_output(std::cout, std::cerr, app.exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    return tool::finish_output(std::cout, std::cerr, app.exit(e));
  } catch (const CLI::CallForVersion& e) {
    return tool::finish_output(std::cout, std::cerr, app.exit(e));
  } catch (const CLI::ParseError& e) {
    return tool::usage_error(app, e.what(), std::cerr);
  }
  tool::remove_temporaries_on_interrupt();
  if (progress || isatty(STDERR_FILENO) != 0) tool::show_progress_line(std::cerr);
  loomwire::StreamSubscriber to_stderr(std::cerr);
  if (verbose) loomwire::set_global_subscriber(&to_stderr);
  int status = line.run(std::cin, line.output(std::cout, std::cerr, wants_color(color_mode)));
  if (verbose) loomwire::set_global_subscriber(nullptr);
  tool::clear_progress_line();
  if (tool::interrupted()) status = tool::STATUS_INTERRUPTED;
  return tool::finish_output(std::cout, std::cerr, status);
}

}  // namespace

// Whatever escapes the commands (only running out of memory can) ends the tool with a message,
// not an abort.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "error: unexpected failure\n";
  }
  return 1;
}

// Runs the built loomwire tool (LOOMWIRE_TOOL) as a user would: arguments, standard input,
// output and exit status. Shared by the tests of the tool's commands.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs `loomwire ARGS` through the shell with `input` on standard input.
[[maybe_unused]] ToolRun loomwire(const std::string& args, const std::string& input = "") {
  // CTest runs tests in parallel processes: every run gets files of its own.
  static int runs = 0;
  const std::string stem =
      testing::TempDir() + "loomwire_" + std::to_string(getpid()) + "_" + std::to_string(++runs);
  const std::string in_path = stem + "_in.txt", err_path = stem + "_err.txt";
  std::ofstream(in_path) << input;
  const std::string command =
      std::string(LOOMWIRE_TOOL) + " " + args + " <" + in_path + " 2>" + err_path;
  ToolRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  std::size_t read = 0;
  while ((read = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    run.out.append(buffer.data(), read);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::stringstream err;
  err << std::ifstream(err_path).rdbuf();
  run.err = err.str();
  std::remove(in_path.c_str());
  std::remove(err_path.c_str());
  return run;
}

[[maybe_unused]] bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// Runs the built loomwire tool as a user would: arguments, standard input, output, exit status.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace loomwire::tool_test {

struct ToolRun {
  int status = -1;
  std::string out, err;
};

// Runs the shell command line `command` with `input` on standard input, or with the file
// `stdin_path` there when it is given.
inline ToolRun shell(const std::string& command_line, const std::string& input = "",
                     const std::string& stdin_path = "") {
  // CTest runs tests in parallel processes: every run gets files of its own.
  static int runs = 0;
  const std::string stem =
      ::testing::TempDir() + "loomwire_" + std::to_string(getpid()) + "_" + std::to_string(++runs);
  const std::string in_path = stem + "_in.txt", err_path = stem + "_err.txt";
  std::ofstream(in_path) << input;
  const std::string command =
      "( " + command_line + " ) <" + (stdin_path.empty() ? in_path : stdin_path) + " 2>" + err_path;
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

// Runs `loomwire ARGS` through the shell, so ARGS may redirect standard output.
inline ToolRun loomwire(const std::string& args, const std::string& input = "",
                        const std::string& stdin_path = "") {
  return shell(std::string(LOOMWIRE_TOOL) + " " + args, input, stdin_path);
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace loomwire::tool_test

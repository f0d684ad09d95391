// Starting a real program from a test: the current environment with some
// variables replaced, standard input empty, standard output and error to files.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace pellmorbus::testing {

// Starts program with args (program itself is argv[0]); returns its pid, or
// -1 when it could not be started. The caller waits for it.
pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& extraEnv, const std::string& outPath,
                   const std::string& errPath);

// The whole file, or "" when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);

}  // namespace pellmorbus::testing

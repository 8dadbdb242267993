#pragma once

// Running external programs (iptables, systemctl, ip): no shell, no PATH
// search, a fixed environment and a time limit.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace qb {

// The outcome of one program run.
struct TCommandResult {
    int exit_code = -1;  // -1: it could not be started, was killed or timed out
    std::string output;  // standard output and error, at most 64 KiB
};

// Runs a program with exactly these arguments (no shell, no PATH search:
// argv[0] is a full path), `input` on its standard input, a fixed minimal
// environment, and kills it (by its PID) after `timeout`.
TCommandResult RunCommand(const std::vector<std::string>& argv, std::string_view input,
                          std::chrono::milliseconds timeout);

// True for interface names that go into rules unchanged: letters, digits
// and "-_.", not starting with "-" (iptables reads a trailing "+" as a
// wildcard and other characters need quoting).
bool IsSafeInterfaceName(std::string_view name);

// The full path of the first executable `name` in `dirs`, or empty.
std::string FindProgram(const std::vector<std::string>& dirs, const char* name);

}  // namespace qb

// Runs a built program as a user would, with its streams captured.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct ProcessResult {
    int exitCode = -1;  // -1 when killed by a signal
    int signal = 0;     // the signal that ended it, or 0
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs argv[0] with argv, the environment plus `extraEnvironment` entries
// ("NAME=value"), `input` on standard input. Kills it after `timeout`.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnvironment = {},
                         const std::string& input = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Writes `text` to a new file in the test's temporary folder; returns its path.
std::string WriteTempFile(const std::string& name, const std::string& text);

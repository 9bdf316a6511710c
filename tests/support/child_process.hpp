// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velorin::testing {

// One of the project's programs run as a tool would run it: stdout and stderr on pipes, killed
// when the object goes away.
class ChildProcess {
  public:
    // With `standard_input`, the program reads that text and then the end of its input;
    // without, it reads this process's.
    ChildProcess(const std::string& binary, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& extra_environment = {},
                 const std::optional<std::string>& standard_input = std::nullopt);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next whole line of stdout (without its line break), or nothing when the pipe closes or
    // `limit` passes first.
    std::optional<std::string> read_line(
        std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Every stdout line until the pipe closes or `limit` passes.
    std::vector<std::string> read_lines_until_exit(std::chrono::milliseconds limit);

    // Everything the program wrote to stderr; call after it ended.
    std::string read_stderr();

    // The exit status, or -1 when it ended by a signal or did not end within `limit` (it is
    // then killed).
    int wait_for_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));

    void signal(int number);
    pid_t pid() const { return pid_; }

  private:
    bool _fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string pending_;
};

// Runs `body` in a forked child process, so that what it sets there (a resource limit, a mount
// namespace, a reset of the peak memory figure) leaves this process alone. The child reports
// through a pipe: "" for success, otherwise what went wrong (by convention, a text starting with
// SKIPPED_IN_CHILD when this machine cannot run the case). The child ends itself after
// `limit_seconds`.
inline constexpr std::string_view SKIPPED_IN_CHILD = "skipped: ";
std::string run_in_child(const std::function<std::string()>& body, unsigned limit_seconds = 60);

}  // namespace velorin::testing

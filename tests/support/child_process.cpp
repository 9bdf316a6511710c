// SPDX-License-Identifier: Apache-2.0
#include "support/child_process.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "velorin/net/http.hpp"

// Runs programs with their output on pipes, and runs functions in forked copies of this process. A
// ChildProcess spawns in its constructor; stdout is then gathered in pending_ and handed out line
// by line, while stderr is read in one go up to its end. pid_ is positive only while the child has
// not been reaped, and the destructor and signal rely on that. run_in_child stands apart: it forks
// without a new program and brings the result back as text.
extern char** environ;

namespace velorin::testing {

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& extra_environment,
                           const std::optional<std::string>& standard_input) {
    int out[2];
    int err[2];
    int in[2] = {-1, -1};
    if (pipe(out) != 0 || pipe(err) != 0 || (standard_input && pipe(in) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (standard_input) {
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        // The child must not hold the write end of its own input, or it would never see the end of
        // that input.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        // Into the pipe before the program exists, so that it cannot have gone when this writes;
        // a secret or a line is far below the pipe's buffer.
        if (!standard_input->empty() &&
            write(in[1], standard_input->data(), standard_input->size()) < 0) {
            throw std::runtime_error("cannot write the standard input of " + binary);
        }
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);

    // Filled completely before any pointer is taken: a vector that grows moves its strings, which
    // would leave argv pointing at old storage.
    std::vector<std::string> all = {binary};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // An inherited variable that is also in extra_environment is dropped here and added below,
        // so the program sees the name once: with A=1 inherited and {A: 2} given, only A=2 is
        // passed.
        if (!extra_environment.contains(text.substr(0, text.find('=')))) {
            environment.push_back(text);
        }
    }
    for (const auto& [name, value] : extra_environment) {
        environment.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    // posix_spawn takes the path as it stands, without searching PATH, and returns an error number
    // instead of setting errno.
    const int spawned =
        posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With this process still holding the write ends, reads from the pipes would never reach the
    // end after the program exits.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (standard_input) {
        close(in[0]);
        close(in[1]);
    }
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot run " + binary);
    }
}

ChildProcess::~ChildProcess() {
    // Once wait_for_exit has reaped the child, pid_ is -1, and kill with -1 would signal every
    // process this one may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
}

// Makes one poll and one read, adding at most 4096 bytes to pending_. False covers a passed
// deadline, a closed pipe and an error alike, so callers cannot tell them apart.
bool ChildProcess::_fill(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{out_, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        return false;
    }
    char buffer[4096];
    const ssize_t got = read(out_, buffer, sizeof buffer);
    if (got <= 0) {
        return false;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A line already buffered is returned even when `limit` is zero or negative. Text without a
    // line break stays in pending_: after "a\nb" and a closed pipe, "a" is returned, then nothing.
    while (pending_.find('\n') == std::string::npos) {
        if (!_fill(deadline)) {
            return std::nullopt;
        }
    }
    const std::size_t end = pending_.find('\n');
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
}

std::vector<std::string> ChildProcess::read_lines_until_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> lines;
    while (true) {
        // All lines share one deadline, so each call gets only the time that remains.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto line = read_line(left);
        if (!line) {
            break;
        }
        lines.push_back(std::move(*line));
    }
    return lines;
}

std::string ChildProcess::read_stderr() {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(err_, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

int ChildProcess::wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // waitpid returns 0 while the child runs. It is asked before the clock, so a child that has
    // already ended gives its status even with a zero limit.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::signal(int number) {
    if (pid_ > 0) {
        kill(pid_, number);
    }
}

std::string run_in_child(const std::function<std::string()>& body, unsigned limit_seconds) {
    int report[2];
    if (::pipe(report) != 0)
        return "no pipe";
    // Has to come before the fork, which copies every open descriptor: a connection kept open
    // would then be shared by two processes.
    http_close_idle_connections();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::alarm(limit_seconds);  // a hung child ends itself
        std::string failure;
        // An exception that got past this point would unwind into the child's copy of the caller's
        // code.
        try {
            failure = body();
        } catch (const std::exception& error) {
            failure = std::string("threw: ") + error.what();
        }
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        if (failure.empty())
            ::_exit(0);
        (void)!::write(report[1], failure.data(), failure.size());
        ::_exit(1);
    }
    ::close(report[1]);
    // Read to the end before waiting: a child with more text than the pipe holds blocks in write
    // until someone reads, and waiting first would deadlock.
    std::string failure;
    char buffer[512];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;)
        failure.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by its alarm arrives here; the number shown is the raw wait status, 14 for
    // SIGALRM on Linux, not an exit code.
    if (!WIFEXITED(status))
        return failure + " (the child did not exit normally, status " + std::to_string(status) +
               ")";
    // Covers a child that ended with a failing status but sent no text, for example when the body
    // itself calls exit.
    if (WEXITSTATUS(status) != 0 && failure.empty())
        return "the child exited with " + std::to_string(WEXITSTATUS(status));
    return failure;
}

}  // namespace velorin::testing

// The velorin-relay program, run as tools and scripts run it.

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace velorin::relay {
namespace {

using nlohmann::json;

const std::string SESSION = "ABCDEFGHIJ";

class RelayProcess {
  public:
    explicit RelayProcess(const std::vector<std::string>& arguments) {
        int out[2];
        int err[2];
        if (pipe(out) != 0 || pipe(err) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        std::vector<std::string> all = {VELORIN_RELAY_BINARY};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : all) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int spawned =
            posix_spawn(&pid_, VELORIN_RELAY_BINARY, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (spawned != 0) {
            throw std::runtime_error("cannot run " VELORIN_RELAY_BINARY);
        }
    }
    ~RelayProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // Reads stdout until its first line ends, the pipe closes or the time runs out.
    std::string first_line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd ready{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            char buffer[256];
            const ssize_t got = read(out_, buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            line.append(buffer, static_cast<std::size_t>(got));
        }
        return line;
    }

    std::string rest_of_stderr() {
        std::string text;
        char buffer[4096];
        ssize_t got = 0;
        while ((got = read(err_, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

    // The exit status, or -1 when it ended by a signal.
    int wait_for_exit() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void signal(int number) { kill(pid_, number); }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

TEST(RelayProgram, PrintsItsUrlServesAndStopsCleanlyOnSignals) {
    for (const int stop_signal : {SIGTERM, SIGINT}) {
        RelayProcess relay({"--port", "0", "--relay-key", "secret-key-value"});
        const std::string line = relay.first_line();
        ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        ASSERT_EQ(line.rfind("{\"url\": \"http://127.0.0.1:", 0), 0u) << line;
        const std::string url = json::parse(line)["url"].get<std::string>();

        httplib::Client client(url);
        EXPECT_EQ(client.Get("/health")->status, 200);
        EXPECT_EQ(client.Get(("/v1/sessions/" + SESSION + "/messages").c_str())->status, 401);
        EXPECT_EQ(client
                      .Get(("/v1/sessions/" + SESSION + "/messages").c_str(),
                           {{"X-Velorin-Relay-Key", "secret-key-value"}})
                      ->status,
                  200);
        client.stop();

        relay.signal(stop_signal);
        EXPECT_EQ(relay.wait_for_exit(), 0) << "signal " << stop_signal;
        const std::string log = relay.rest_of_stderr();
        EXPECT_NE(log.find("GET /v1/sessions/" + SESSION + "/messages 401"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("secret-key-value"), std::string::npos);
    }
}

TEST(RelayProgram, RefusesBadArgumentsAndUnsafeExposure) {
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"--bogus"}, 2},
        {{"--port"}, 2},
        {{"--port", "70000"}, 2},
        {{"--port", "http"}, 2},
        {{"--tls-cert", "only-a-cert.pem"}, 2},
        {{"--expiry-seconds", "0"}, 2},
        {{"--max-messages", "-5"}, 2},
        {{"--host", "0.0.0.0"}, 1},
    };
    for (const auto& [arguments, status] : cases) {
        RelayProcess relay(arguments);
        EXPECT_EQ(relay.first_line(), "") << arguments[0];
        EXPECT_EQ(relay.wait_for_exit(), status) << arguments[0];
        const std::string complaint = relay.rest_of_stderr();
        EXPECT_NE(complaint.find("velorin-relay: "), std::string::npos) << complaint;
        if (status == 2) {
            EXPECT_NE(complaint.find("usage:"), std::string::npos) << complaint;
        }
    }
}

}  // namespace
}  // namespace velorin::relay

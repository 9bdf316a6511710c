// SPDX-License-Identifier: Apache-2.0
#include "support/attacked_relay.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/raw_http.hpp"
#include "velorin/common/errors.hpp"
#include "velorin/net/http.hpp"

namespace velorin::testing {

// Starts the relay as a child process, keeps a client asking it from a second thread, and turns
// the outcome into gtest expectations. The relay's first stdout line is JSON with its URL, from
// which the port is cut. A poller counts answers and failures on its own thread, so its counts are
// final only once that thread has been joined.
RealPoller::RealPoller(const std::string& url, std::chrono::milliseconds every, Ask ask)
    : thread_([this, url, every, ask = std::move(ask)] {
          const RelayClient client(url, 10.0);
          while (!stop_) {
              try {
                  if (ask) {
                      ask(client);
                  } else {
                      client.get_messages("ABCDEFGHIJ", 0);
                  }
                  ++answered_;
              } catch (const RelayError& error) {
                  // An Ask has to report trouble as a RelayError: an exception of an unrelated
                  // type would leave the thread function and end the whole process through
                  // std::terminate.
                  ++failed_;
                  std::lock_guard lock(mutex_);
                  if (first_failure_.empty()) {
                      first_failure_ = error.what();
                  }
              }
              std::this_thread::sleep_for(every);
          }
          http_close_idle_connections();
      }) {}

RealPoller::~RealPoller() {
    finish();
}

void RealPoller::finish() {
    stop_ = true;
    // The check lets the destructor call this again after an explicit finish. The join can take
    // one whole request plus one pause of `every`, since stop_ is read only between rounds.
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::string RealPoller::first_failure() const {
    std::lock_guard lock(mutex_);
    return first_failure_;
}

void expect_served_throughout(RealPoller& poller) {
    poller.finish();
    EXPECT_EQ(poller.failed(), 0) << poller.first_failure();
    // Without this, a poller that never completed a single request would pass with zero failures.
    EXPECT_GT(poller.answered(), 0);
}

AttackedRelay::AttackedRelay(std::vector<std::string> flags,
                             const std::vector<std::string>& launcher) {
    flags.insert(flags.end(), {"--port", "0", "--quiet"});
    if (launcher.empty()) {
        process_ = std::make_unique<ChildProcess>(VELORIN_RELAY_BINARY, flags);
    } else {
        std::vector<std::string> arguments(launcher.begin() + 1, launcher.end());
        // The relay's path and flags follow the launcher's own arguments: {"/bin/sh", "-c", S}
        // runs S with the relay's path as $0 and its flags as $1 onwards.
        arguments.push_back(VELORIN_RELAY_BINARY);
        arguments.insert(arguments.end(), flags.begin(), flags.end());
        process_ = std::make_unique<ChildProcess>(launcher.front(), arguments);
    }
    const auto line = process_->read_line();
    if (!line) {
        // Ends the relay if it is still running, because read_stderr reads until the pipe closes.
        process_->wait_for_exit(std::chrono::seconds(5));
        throw std::runtime_error("the relay did not start: " + process_->read_stderr());
    }
    url_ = nlohmann::json::parse(*line)["url"].get<std::string>();
    port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
}

std::uint64_t AttackedRelay::peak_memory() const {
    return memory_use(std::to_string(process_->pid())).peak_resident_bytes;
}

std::uint64_t AttackedRelay::memory() const {
    return memory_use(std::to_string(process_->pid())).resident_bytes;
}

void expect_memory_below(std::uint64_t peak, std::uint64_t bound, const std::string& what) {
    if (MEMORY_IS_MEASURED) {
        EXPECT_LT(peak, bound) << what << ": " << peak / 1024 << " KiB, bound " << bound / 1024
                               << " KiB";
    }
}

void allow_many_descriptors() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        // Raising the soft limit as far as the hard one needs no privilege.
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace velorin::testing

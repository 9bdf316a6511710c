// SPDX-License-Identifier: Apache-2.0
#pragma once

// A relay that works against its users by passing every request on to a real relay and changing
// what it likes on the way: here, a relay that ignores `after` and answers every poll with the
// whole mailbox, so that each message comes back again and again.

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace velorin::testing {

class TamperingRelay {
  public:
    // Passes requests on to the relay at `target` (a plain HTTP base URL).
    explicit TamperingRelay(std::string target);
    ~TamperingRelay();
    TamperingRelay(const TamperingRelay&) = delete;
    TamperingRelay& operator=(const TamperingRelay&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Every mailbox poll asks the real relay for the whole mailbox (after=0).
    void ignore_after(bool ignore) { ignore_after_ = ignore; }
    // Mailbox polls passed on so far.
    std::size_t polls() const { return polls_.load(); }

  private:
    std::string target_;
    std::atomic<bool> ignore_after_{false};
    std::atomic<std::size_t> polls_{0};
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace velorin::testing

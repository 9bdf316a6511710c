// SPDX-License-Identifier: Apache-2.0
#pragma once

// A Secret Service that takes every call and never answers, as a keyring stuck behind an
// unanswered prompt or a hung daemon does: a private D-Bus session bus (its own dbus-daemon) on
// which a stand-in owns the service's name and drops every method call it receives. While the
// object lives, DBUS_SESSION_BUS_ADDRESS names that bus, so the process's first use of the
// session bus goes there. Available only in builds with libsecret and a dbus-daemon.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "support/child_process.hpp"
#include "support/scoped_env.hpp"

namespace velorin::testing {

class SilentSecretService {
  public:
    SilentSecretService();
    ~SilentSecretService();
    SilentSecretService(const SilentSecretService&) = delete;
    SilentSecretService& operator=(const SilentSecretService&) = delete;

    // Empty when the stand-in runs; otherwise why it could not be started.
    const std::string& failure() const { return failure_; }
    // Method calls the stand-in has taken (and left unanswered) so far.
    int calls() const { return calls_->load(); }

  private:
    std::unique_ptr<ChildProcess> bus_;
    std::optional<ScopedEnv> address_;
    void* connection_ = nullptr;  // the stand-in's GDBusConnection
    std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
    std::string failure_;
};

}  // namespace velorin::testing

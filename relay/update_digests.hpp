// SPDX-License-Identifier: Apache-2.0
#pragma once

// The digests of published update files: the SHA-256 of the file and, with a signing key, the
// Ed25519 signature of its bytes. Each version of a file (its device, inode, size and time of
// change) is worked out once, by one thread of its own, whatever the number of requests that ask
// meanwhile; they are told when it is done. One thread works them out, one after another. The hash
// reads the file in blocks; the signature, which needs the whole message in one pass, reads it
// through a read-only mapping (pages of the file that the kernel may drop again, not a copy in the
// relay's heap).

#include <openssl/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velorin::relay {

struct UpdateDigest {
    std::string sha256;     // lower-case hex
    std::string signature;  // b64e; empty without a signing key
    bool failed = false;    // the file could not be read
};

class UpdateDigests {
  public:
    // `signing_key` (may be null) must outlive this object.
    explicit UpdateDigests(EVP_PKEY* signing_key) : signing_key_(signing_key) {}
    ~UpdateDigests();  // stops the digests under way and waits for their threads
    UpdateDigests(const UpdateDigests&) = delete;
    UpdateDigests& operator=(const UpdateDigests&) = delete;

    void set_listener(std::function<void(const std::string& key)> listener);

    // The digest of the file open as `descriptor`, of version `key`; nothing while it is
    // worked out (it is started now unless it is under way already).
    std::optional<UpdateDigest> find_or_start(const std::string& key, int descriptor,
                                              std::uint64_t size);

  private:
    struct Job {
        std::string key;
        int descriptor;
        std::uint64_t size;
    };
    void _run();
    UpdateDigest _work_out(const Job& job);

    EVP_PKEY* const signing_key_;
    std::mutex mutex_;
    std::condition_variable jobs_waiting_;
    std::map<std::string, UpdateDigest> known_;
    std::map<std::string, bool> under_way_;
    std::deque<Job> jobs_;
    std::thread worker_;  // started with the first job
    std::atomic<bool> stopping_{false};
    std::function<void(const std::string&)> listener_;
};

// "DEVICE:INODE:SIZE:CHANGED" of an open file: another key for every new version of it.
std::string file_version_key(int descriptor);

}  // namespace velorin::relay

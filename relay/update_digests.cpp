// SPDX-License-Identifier: Apache-2.0
#include "relay/update_digests.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "velorin/common/c_handle.hpp"
#include "velorin/common/encoding.hpp"

namespace velorin::relay {
namespace {

// Hashes and signs open files on one background thread and remembers the results by version key. A
// request gets a remembered result or queues a job with a duplicated descriptor; the worker takes
// jobs in order, stores each result and then calls the listener with the key. mutex_ guards the
// queue, both maps and the listener, and is released while a file is read or the listener runs.
// stopping_ is atomic because the hashing loop polls it without that lock.
constexpr std::size_t HASH_BLOCK_BYTES = 1024 * 1024;

using DigestContext = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;

std::string _hex_of(const std::uint8_t* digest, unsigned int length) {
    return hex_encode(ByteView(digest, length));
}

// Reads the file in blocks; nothing when it cannot be read whole, or when `stopping` is set.
std::optional<std::string> _sha256_streamed(int descriptor, std::uint64_t size,
                                            const std::atomic<bool>& stopping) {
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    std::vector<char> block(HASH_BLOCK_BYTES);
    for (std::uint64_t done = 0; done < size;) {
        if (stopping) {
            return std::nullopt;
        }
        // pread takes its own offset, so the file position, which a duplicated descriptor shares
        // with the caller's, stays untouched. A file of 2.5 MiB is asked for as 1 MiB, 1 MiB and
        // 0.5 MiB; a short read only adds another round.
        const ssize_t read =
            ::pread(descriptor, block.data(), std::min<std::uint64_t>(block.size(), size - done),
                    static_cast<off_t>(done));
        // A file that has shrunk reads 0 bytes before done reaches size and fails like a read
        // error.
        if (read <= 0 ||
            EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(read)) != 1) {
            return std::nullopt;
        }
        done += static_cast<std::uint64_t>(read);
    }
    std::uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return std::nullopt;
    }
    return _hex_of(digest, length);
}

// Ed25519 signs the message itself in one pass; nothing when it fails.
std::optional<std::string> _signature(EVP_PKEY* key, const void* data, std::size_t size) {
    DigestContext context(EVP_MD_CTX_new());
    std::uint8_t signature[64];
    std::size_t length = sizeof signature;
    static const std::uint8_t empty = 0;
    // Ed25519 takes no separate digest, so the digest type stays null. length goes in as the
    // buffer's capacity and comes back as the bytes written.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), signature, &length,
                       size > 0 ? static_cast<const std::uint8_t*>(data) : &empty, size) != 1 ||
        length != sizeof signature) {
        return std::nullopt;
    }
    return b64e(ByteView(signature, length));
}

// The signature of the whole file, read through a read-only mapping.
std::optional<std::string> _mapped_signature(EVP_PKEY* key, int descriptor, std::uint64_t size) {
    // mmap refuses a length of 0, so an empty file is signed without a mapping.
    if (size == 0) {
        return _signature(key, nullptr, 0);
    }
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, descriptor, 0);
    if (mapped == MAP_FAILED) {
        return std::nullopt;
    }
    ::madvise(mapped, size, MADV_SEQUENTIAL);
    auto signature = _signature(key, mapped, size);
    ::munmap(mapped, size);
    return signature;
}

}  // namespace

std::string file_version_key(int descriptor) {
    struct stat file {};
    if (::fstat(descriptor, &file) != 0) {
        return std::string();
    }
    // The change time catches content rewritten with its modification time put back. Nanoseconds
    // are not padded (5 ns reads ".5"), so keys serve for equality, not for ordering.
    return std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino) + ":" +
           std::to_string(file.st_size) + ":" + std::to_string(file.st_mtim.tv_sec) + "." +
           std::to_string(file.st_mtim.tv_nsec) + ":" + std::to_string(file.st_ctim.tv_sec) + "." +
           std::to_string(file.st_ctim.tv_nsec);
}

UpdateDigests::~UpdateDigests() {
    {
        // Set under the lock, so the worker cannot miss the wake-up between testing its condition
        // and going to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    jobs_waiting_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
    // The worker has ended, so jobs_ needs no lock; these jobs were never taken and still own
    // their descriptors.
    for (const Job& job : jobs_) {
        ::close(job.descriptor);
    }
}

void UpdateDigests::set_listener(std::function<void(const std::string& key)> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

std::optional<UpdateDigest> UpdateDigests::find_or_start(const std::string& key, int descriptor,
                                                         std::uint64_t size) {
    std::lock_guard lock(mutex_);
    if (const auto found = known_.find(key); found != known_.end()) {
        return found->second;
    }
    if (!under_way_.emplace(key, true).second) {
        return std::nullopt;
    }
    // The worker reads its own descriptor: the caller closes its one when it is done.
    const int own = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    // This failure is not stored and the key leaves under_way_, so a later request tries again.
    if (own < 0) {
        under_way_.erase(key);
        return UpdateDigest{{}, {}, true};
    }
    jobs_.push_back({key, own, size});
    if (!worker_.joinable()) {
        worker_ = std::thread([this] { _run(); });
    }
    jobs_waiting_.notify_one();
    return std::nullopt;
}

void UpdateDigests::_run() {
    std::unique_lock lock(mutex_);
    while (true) {
        jobs_waiting_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (stopping_) {
            return;
        }
        const Job job = jobs_.front();
        jobs_.pop_front();
        lock.unlock();
        const UpdateDigest digest = _work_out(job);
        ::close(job.descriptor);
        lock.lock();
        if (stopping_) {
            return;
        }
        // Both maps change under one lock, so no request finds the key in neither and starts the
        // work twice. Failures are remembered as well.
        known_[job.key] = digest;
        under_way_.erase(job.key);
        // Copied so that it runs without the lock: a listener may call find_or_start without a
        // deadlock.
        const auto listener = listener_;
        lock.unlock();
        if (listener) {
            listener(job.key);
        }
        lock.lock();
    }
}

UpdateDigest UpdateDigests::_work_out(const Job& job) {
    UpdateDigest digest;
    const auto sha256 = _sha256_streamed(job.descriptor, job.size, stopping_);
    // Present but empty from the start, so a missing key does not count as a failure; a signing
    // attempt that fails leaves nothing here.
    std::optional<std::string> signature = std::string();
    if (sha256 && signing_key_ && !stopping_) {
        signature = _mapped_signature(signing_key_, job.descriptor, job.size);
    }
    digest.failed = !sha256 || !signature;
    if (!digest.failed) {
        digest.sha256 = *sha256;
        digest.signature = *signature;
    }
    return digest;
}

}  // namespace velorin::relay

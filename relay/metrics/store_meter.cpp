// SPDX-License-Identifier: Apache-2.0
#include "relay/metrics/store_meter.hpp"

#include <algorithm>
#include <utility>

namespace velorin::relay::metrics {
namespace {

using Clock = std::chrono::steady_clock;

// Puts a measuring layer around a store: each call goes on to the inner store, and the seven
// operations of StoreOperation pass through _timed() on the way. The three that can be refused for
// a quota also hand their result to _count(). Both write to the StoreMeter the caller supplied,
// which the metrics page reads from other threads through atomics. The functions after the class
// fill and read the histogram and turn enum values and slots into the label texts of that page.
class MeteredStorage final : public Storage {
  public:
    MeteredStorage(std::unique_ptr<Storage> inner, StoreMeter& meter)
        : inner_(std::move(inner)), meter_(meter) {}

    bool may_block() const override { return inner_->may_block(); }
    void set_change_listener(ChangeListener* listener) override {
        inner_->set_change_listener(listener);
    }

    AppendOutcome append_message(const std::string& session_id, std::string sender,
                                 std::string members, double received_at) override {
        // The lambda moves both strings into the inner store, so _timed() may run it only once.
        const AppendOutcome outcome = _timed(StoreOperation::append_message, [&] {
            return inner_->append_message(session_id, std::move(sender), std::move(members),
                                          received_at);
        });
        _count(outcome.result);
        return outcome;
    }
    // A refusal counts here as well, because a post turned away at this question never reaches
    // append_message().
    StoreResult message_room(const std::string& session_id, std::uint64_t cost) override {
        return _count(_timed(StoreOperation::message_room,
                             [&] { return inner_->message_room(session_id, cost); }));
    }
    std::vector<MessagePtr> messages_after(const std::string& session_id, std::uint64_t after,
                                           const std::string& exclude,
                                           std::size_t max_bytes) override {
        return _timed(StoreOperation::messages_after, [&] {
            return inner_->messages_after(session_id, after, exclude, max_bytes);
        });
    }
    StoreResult put_chunk(const ChunkKey& key, ChunkData data) override {
        return _count(_timed(StoreOperation::put_chunk,
                             [&] { return inner_->put_chunk(key, std::move(data)); }));
    }
    ChunkData get_chunk(const ChunkKey& key, bool remove) override {
        return _timed(StoreOperation::get_chunk, [&] { return inner_->get_chunk(key, remove); });
    }
    bool delete_chunk(const ChunkKey& key) override {
        return _timed(StoreOperation::delete_chunk, [&] { return inner_->delete_chunk(key); });
    }
    void sweep() override {
        // _timed() keeps the call's result in a variable, which void does not allow, hence the
        // dummy 0.
        _timed(StoreOperation::sweep, [&] {
            inner_->sweep();
            return 0;
        });
    }
    // This call and those below it bypass _timed(), so neither their time nor a failure in them
    // reaches the meter.
    void ping() override { inner_->ping(); }
    StorageState state() override { return inner_->state(); }
    std::size_t chunk_count() const override { return inner_->chunk_count(); }
    std::uint64_t chunk_bytes() const override { return inner_->chunk_bytes(); }
    std::uint64_t expired_count() const override { return inner_->expired_count(); }

  private:
    // Only calls that return are put in the histogram, quota refusals among them.
    // StorageUnavailable raises the failure count instead and goes on to the caller; other
    // exceptions pass uncounted.
    template <class Call>
    auto _timed(StoreOperation operation, const Call& call) -> decltype(call()) {
        const auto started = Clock::now();
        try {
            auto result = call();
            meter_.latency[static_cast<std::size_t>(operation)].observe(Clock::now() - started);
            return result;
        } catch (const StorageUnavailable&) {
            meter_.failures.fetch_add(1, std::memory_order_relaxed);
            throw;
        }
    }

    StoreResult _count(StoreResult result) {
        if (result != StoreResult::stored) {
            // Relies on `stored` being 0 and the refusals following in the order refusal_reason()
            // names them, so a result of 1 goes to slot 0. A new refusal needs a larger
            // REFUSAL_REASONS, or this would write past the array.
            const auto reason = static_cast<std::size_t>(result) - 1;
            meter_.refusals[reason].fetch_add(1, std::memory_order_relaxed);
        }
        return result;
    }

    std::unique_ptr<Storage> inner_;
    StoreMeter& meter_;
};

}  // namespace

void LatencyHistogram::observe(std::chrono::steady_clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    // Finds the first bound not below the time, so a time equal to a bound falls in that bucket,
    // as `le` means. 0.003 s goes to slot 5 (0.005); 3 s is past all bounds and goes to slot 14.
    const auto bound = std::lower_bound(LATENCY_BOUNDS.begin(), LATENCY_BOUNDS.end(), seconds);
    buckets_[static_cast<std::size_t>(bound - LATENCY_BOUNDS.begin())].fetch_add(
        1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    // Clamped at zero, since a negative duration would wrap to a huge unsigned sum.
    sum_nanoseconds_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(0, nanoseconds)),
                               std::memory_order_relaxed);
}

double LatencyHistogram::sum_seconds() const {
    return static_cast<double>(sum_nanoseconds_.load(std::memory_order_relaxed)) / 1e9;
}

std::string_view operation_name(StoreOperation operation) {
    // Without a default case, a compiler can warn when an operation is added and not named here.
    switch (operation) {
        case StoreOperation::append_message:
            return "append_message";
        case StoreOperation::message_room:
            return "message_room";
        case StoreOperation::messages_after:
            return "messages_after";
        case StoreOperation::put_chunk:
            return "put_chunk";
        case StoreOperation::get_chunk:
            return "get_chunk";
        case StoreOperation::delete_chunk:
            return "delete_chunk";
        case StoreOperation::sweep:
            return "sweep";
    }
    return "other";
}

std::string_view refusal_reason(std::size_t reason) {
    // The order has to match the slots _count() fills.
    static constexpr std::array<std::string_view, REFUSAL_REASONS> names = {
        "mailbox_full", "session_full", "storage_full"};
    return reason < names.size() ? names[reason] : "other";
}

std::unique_ptr<Storage> make_metered_storage(std::unique_ptr<Storage> inner, StoreMeter& meter) {
    return std::make_unique<MeteredStorage>(std::move(inner), meter);
}

}  // namespace velorin::relay::metrics

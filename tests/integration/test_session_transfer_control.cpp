// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/event_recorder.hpp"
#include "support/session_harness.hpp"
#include "velorin/session/session.hpp"

namespace velorin {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;

// None of these controls touches the relay, so the session is never started.
class TransferControl : public ::testing::Test {
  protected:
    // Declared before session_ because the session's initializer takes its sink from this
    // recorder. Members are destroyed in reverse order, so the recorder also outlives the
    // fixture's reference to the session.
    EventRecorder events_;
    std::shared_ptr<SecureSession> session_ =
        SecureSession::create("http://127.0.0.1:9", generate_pair_code(), "Alice", events_.sink(),
                              "", "", testing::fast_session_timings());

    // Runs after the test body's locals are gone, so a future from std::async has already joined
    // its task before the session is released. It also runs after tests that called stop()
    // themselves, so stopping twice has to work.
    void TearDown() override { EXPECT_TRUE(testing::stop_and_release(session_)); }

    // Turns the exception from raise_if_cancelled into a bool, so one test can probe several runs
    // in turn. Any other exception passes through and fails the test.
    bool cancelled(const TransferRun& run) const {
        try {
            session_->raise_if_cancelled(run);
            return false;
        } catch (const TransferCancelled&) {
            return true;
        }
    }

    // Builds the list 0 to count - 1, standing for the chunks uploaded so far: indexes(32) ends at
    // 31, so an acknowledgement for 32 would lie outside it.
    static std::vector<std::int64_t> indexes(std::int64_t count) {
        std::vector<std::int64_t> result;
        for (std::int64_t i = 0; i < count; ++i)
            result.push_back(i);
        return result;
    }
};

TEST_F(TransferControl, CancelMarksTrimmedIdsAndIgnoresBlankOnes) {
    const TransferRun a = session_->begin_transfer_run("file-a");
    const TransferRun b = session_->begin_transfer_run("file-b");
    // The blank IDs go first, while the recorder is still empty, because the accepted cancel below
    // adds a log line of its own.
    for (const char* blank : {"", "   ", "\t\n"})
        session_->cancel_transfer(blank);
    EXPECT_EQ(events_.count(""), 0u);

    // The run was registered as "file-a", so the padded ID reaches it only if the spaces and the
    // tab are stripped before the lookup.
    session_->cancel_transfer("  file-a \t");
    EXPECT_TRUE(cancelled(a));
    EXPECT_FALSE(cancelled(b));
    // Comparing the whole list also proves that the three blank cancels logged nothing.
    EXPECT_EQ(events_.texts("log"),
              std::vector<std::string>{"Cancel requested for the selected transfer."});
}

// A Retry of a download must not inherit a Cancel pressed while nothing ran for its ID: it would
// delete the partial file whose chunks the relay no longer has.
TEST_F(TransferControl, CancelReachesOnlyTheRunsGoingOnWhenItIsRequested) {
    // With no run registered the request is still logged, but it must leave no mark behind for the
    // run that begins next.
    session_->cancel_transfer("file");
    EXPECT_EQ(events_.texts("log"),
              std::vector<std::string>{"Cancel requested for the selected transfer."});
    const TransferRun retry = session_->begin_transfer_run("file");
    EXPECT_FALSE(cancelled(retry));

    // Two runs now share one ID. A cancel has to mark both of them, and a run begun after it under
    // the same ID starts unmarked, so the mark belongs to the run and not to the ID.
    const TransferRun second = session_->begin_transfer_run("file");
    session_->cancel_transfer("file");
    EXPECT_TRUE(cancelled(retry));
    EXPECT_TRUE(cancelled(second));
    EXPECT_FALSE(cancelled(session_->begin_transfer_run("file")));

    session_->end_transfer_run(retry);
    EXPECT_TRUE(cancelled(second)) << "one run ending keeps the other's mark";
}

TEST_F(TransferControl, StopCancelsEveryTransfer) {
    const TransferRun any = session_->begin_transfer_run("any");
    EXPECT_FALSE(cancelled(any));
    session_->stop();
    EXPECT_TRUE(cancelled(any));
    // A default-constructed run was never registered with the session, so it counts as cancelled
    // here because of the stop alone, not because of a mark.
    EXPECT_TRUE(cancelled(TransferRun{}));
}

TEST_F(TransferControl, RetriesUntilTheFourthAttemptSucceeds) {
    int calls = 0;
    const auto started = std::chrono::steady_clock::now();
    const int result = session_->with_retries(
        [&] {
            // The counter goes up before the test, so calls 1, 2 and 3 throw and call 4 returns
            // 42.
            if (++calls < 4)
                throw std::runtime_error("flaky");
            return 42;
        },
        "upload chunk 2/5");
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    EXPECT_EQ(result, 42);
    EXPECT_EQ(calls, 4);
    // Each line names the attempt about to start, so four attempts give three lines, beginning at
    // 2/4.
    EXPECT_EQ(events_.texts("log"), (std::vector<std::string>{
                                        "Retrying upload chunk 2/5 (2/4).",
                                        "Retrying upload chunk 2/5 (3/4).",
                                        "Retrying upload chunk 2/5 (4/4).",
                                    }));
    // Back-off of 1, 2 and 3 base delays.
    EXPECT_GE(waited, 6 * session_->timings.retry_base_delay_seconds);
}

TEST_F(TransferControl, GivesUpAfterFourFailuresWithTheLastErrorAttached) {
    int calls = 0;
    try {
        // The call number is part of the message, which lets the checks below tell the fourth
        // error from the first three.
        session_->with_retries(
            [&] { throw RelayError("Relay error 503: down " + std::to_string(++calls)); },
            "delete relay chunk 1/1");
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Could not delete relay chunk 1/1: Relay error 503: down 4");
        try {
            // std::rethrow_if_nested returns quietly when nothing is nested, so reaching the next
            // line means the cause was lost. When one is attached, it must still arrive as a
            // RelayError.
            std::rethrow_if_nested(error);
            FAIL() << "no cause attached";
        } catch (const RelayError& cause) {
            EXPECT_STREQ(cause.what(), "Relay error 503: down 4");
        }
    }
    EXPECT_EQ(calls, 4);
    // Three retries are announced; the fourth failure ends in the exception and adds no further
    // line.
    EXPECT_EQ(events_.count("log"), 3u);
}

TEST_F(TransferControl, FirstSuccessReturnsWithoutRetrying) {
    int calls = 0;
    // The callable returns nothing here, so with_retries has to accept void as well as the int
    // used above.
    session_->with_retries([&] { ++calls; }, "download chunk 1/1");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(events_.count(""), 0u);
}

TEST_F(TransferControl, WithoutAnIntroTheStreamingDecisionWaitsThenChoosesLegacy) {
    const auto started = std::chrono::steady_clock::now();
    // The session is not started, so no intro can arrive and the call blocks for its whole wait
    // before answering false. The factor 0.9 below leaves room for timer inaccuracy.
    EXPECT_FALSE(session_->peer_supports_streaming());
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              session_->timings.peer_capability_wait_seconds * 0.9);
}

TEST_F(TransferControl, RelayWindowLetsThirtyOneOutstandingChunksPass) {
    const TransferRun run = session_->begin_transfer_run("file");
    session_->start_chunk_ack_tracking("file");
    // Called on the test's own thread: 31 is one below the limit, so it has to return at once and
    // without logging.
    session_->wait_for_relay_window(run, indexes(31));
    // 33 uploaded with two acknowledged leaves 31 outstanding as well.
    session_->remember_chunk_ack("file", 0);
    // Index 32 is the last of the 33 uploaded, and 1 to 31 stay open. What counts is how many are
    // unacknowledged, not how far an unbroken run of acknowledgements reaches.
    session_->remember_chunk_ack("file", 32);
    session_->wait_for_relay_window(run, indexes(33));
    EXPECT_EQ(events_.count("log"), 0u);
}

TEST_F(TransferControl, RelayWindowWaitsAtThirtyTwoUntilAnUploadedChunkIsAcknowledged) {
    const TransferRun run = session_->begin_transfer_run("file");
    session_->start_chunk_ack_tracking("file");
    // The wait blocks, so it runs on another thread. The future joins in its destructor and is
    // declared after run, so the captured references stay valid even if an ASSERT leaves the test
    // early.
    auto waiting =
        std::async(std::launch::async, [&] { session_->wait_for_relay_window(run, indexes(32)); });

    const std::string line =
        "Waiting for receiver cleanup before uploading more chunks to the relay.";
    // Seeing the line proves that the wait has begun, so the acknowledgements below reach a waiter
    // that is already blocked.
    ASSERT_TRUE(events_.wait_for_text("log", line, 2s)) << "a full window logs at once";
    // Acknowledgements for an index never uploaded and for an untracked file free nothing.
    session_->remember_chunk_ack("file", 40);
    session_->remember_chunk_ack("other", 3);
    EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);

    // Index 7 is one of the 32 uploaded, which brings the outstanding count to 31 and opens the
    // window.
    session_->remember_chunk_ack("file", 7);
    EXPECT_EQ(waiting.wait_for(2s), std::future_status::ready);
    // A future is also ready when its task threw; get() would rethrow that and fail the test.
    waiting.get();
}

TEST_F(TransferControl, RelayWindowRepeatsItsWaitingLineWhileItWaits) {
    const TransferRun run = session_->begin_transfer_run("file");
    session_->start_chunk_ack_tracking("file");
    auto waiting =
        std::async(std::launch::async, [&] { session_->wait_for_relay_window(run, indexes(32)); });
    ASSERT_TRUE(events_.wait_for_count("log", 2, {}, 2s));
    session_->cancel_transfer("file");
    EXPECT_THROW(waiting.get(), TransferCancelled);
    // The cancel writes to the same log, so the filter keeps its line out of the count. Reading
    // after get() means the waiter can add no more.
    const auto logs = events_.matching(
        "log", testing::has_text(
                   "Waiting for receiver cleanup before uploading more chunks to the relay."));
    EXPECT_GE(logs.size(), 2u);
}

TEST_F(TransferControl, RelayWindowWaitEndsWithCancellationOrStop) {
    const TransferRun a = session_->begin_transfer_run("a");
    const TransferRun b = session_->begin_transfer_run("b");
    session_->start_chunk_ack_tracking("a");
    session_->start_chunk_ack_tracking("b");
    auto wait_a =
        std::async(std::launch::async, [&] { session_->wait_for_relay_window(a, indexes(32)); });
    auto wait_b =
        std::async(std::launch::async, [&] { session_->wait_for_relay_window(b, indexes(40)); });
    ASSERT_TRUE(events_.wait_for_count("log", 2, {}, 2s));

    session_->cancel_transfer("a");
    EXPECT_THROW(wait_a.get(), TransferCancelled);
    // Run b has to stay blocked after a is cancelled; the stop that follows then ends it without
    // any cancel for its ID.
    EXPECT_EQ(wait_b.wait_for(100ms), std::future_status::timeout);
    session_->stop();
    EXPECT_THROW(wait_b.get(), TransferCancelled);
}

TEST_F(TransferControl, RestartedTrackingForgetsEarlierAcknowledgements) {
    const TransferRun run = session_->begin_transfer_run("file");
    session_->start_chunk_ack_tracking("file");
    session_->remember_chunk_ack("file", 1);
    session_->forget_chunk_acks("file");
    session_->remember_chunk_ack("file", 2);  // untracked now: ignored
    session_->start_chunk_ack_tracking("file");
    auto waiting =
        std::async(std::launch::async, [&] { session_->wait_for_relay_window(run, indexes(32)); });
    // If the acknowledgement for 1 or for 2 had survived, 31 chunks would be outstanding and the
    // wait would have returned. Still waiting means that all 32 count as open.
    EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
    session_->forget_chunk_acks("file");  // an absent entry counts as nothing acknowledged
    EXPECT_EQ(waiting.wait_for(150ms), std::future_status::timeout);
    session_->cancel_transfer("file");
    EXPECT_THROW(waiting.get(), TransferCancelled);
}

// A window that no acknowledgement frees within the receiver's own wait for a chunk will stay
// full (the receiver gave up, or the relay lost the chunks): the send fails instead of hanging.
TEST(RelayWindowBound, GivesUpAfterTheChunkWaitWithARetryHint) {
    EventRecorder events;
    SessionTimings timings = testing::fast_session_timings();
    timings.chunk_wait_timeout_seconds = 0.3;
    auto session = SecureSession::create("http://127.0.0.1:9", generate_pair_code(), "Alice",
                                         events.sink(), "", "", timings);
    const TransferRun run = session->begin_transfer_run("file");
    session->start_chunk_ack_tracking("file");
    // Exactly 32 chunks fill the window, and nothing in this test acknowledges one, so only the
    // time bound can end the wait.
    std::vector<std::int64_t> uploaded(32);
    for (std::int64_t i = 0; i < 32; ++i)
        uploaded[static_cast<std::size_t>(i)] = i;
    const auto started = std::chrono::steady_clock::now();
    try {
        session->wait_for_relay_window(run, uploaded);
        // ADD_FAILURE records the problem and carries on, where FAIL would return and skip the
        // stop at the end.
        ADD_FAILURE() << "the wait did not end";
    } catch (const TransferCancelled&) {
        // This handler stands before the one for std::runtime_error because handlers are tried in
        // order; a cancellation must not pass for the timeout that is expected here.
        ADD_FAILURE() << "ended as cancelled";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("can be retried"), std::string::npos)
            << error.what();
    }
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
              0.3);
    EXPECT_GE(events.count("log"), 1u);
    EXPECT_TRUE(testing::stop_and_release(session));
}

// The bound is for a receiver that stopped: one that takes the last chunks slowly but steadily
// (each acknowledgement well within the bound, all of them together beyond it) is waited for.
TEST(RelayWindowBound, AcknowledgementsThatKeepComingKeepTheWaitGoing) {
    EventRecorder events;
    SessionTimings timings = testing::fast_session_timings();
    // Eight acknowledgements 200 ms apart take about 1.6 s, beyond this 1.0 s, while each gap is
    // far below it. A bound counted from the start of the wait would give up with chunks still
    // open.
    timings.chunk_wait_timeout_seconds = 1.0;
    auto session = SecureSession::create("http://127.0.0.1:9", generate_pair_code(), "Alice",
                                         events.sink(), "", "", timings);
    const TransferRun run = session->begin_transfer_run("file");
    session->start_chunk_ack_tracking("file");
    const std::vector<std::int64_t> uploaded = {0, 1, 2, 3, 4, 5, 6, 7};
    std::thread receiver([&] {
        for (const std::int64_t index : uploaded) {
            std::this_thread::sleep_for(200ms);
            session->remember_chunk_ack("file", index);
        }
    });
    // Eight chunks would pass the window check straight away; this call returns only once all of
    // them are acknowledged. EXPECT_NO_THROW catches any exception, so the join below is always
    // reached, and destroying an unjoined std::thread would terminate the program.
    EXPECT_NO_THROW(session->wait_for_every_ack(run, uploaded));
    receiver.join();
    EXPECT_TRUE(testing::stop_and_release(session));
}

// Every chunk acknowledged means the receiver has the file: a cancel or a leave that comes right
// after the last acknowledgement (a CLI that exits once it has its files) does not undo it. The
// window wait still ends for a cancel while chunks are outstanding.
TEST_F(TransferControl, AllAcknowledgedIsDoneEvenAfterACancel) {
    const TransferRun run = session_->begin_transfer_run("file");
    session_->start_chunk_ack_tracking("file");
    for (std::int64_t index = 0; index < 3; ++index)
        session_->remember_chunk_ack("file", index);
    session_->cancel_transfer("file");
    // Indexes 0 to 2 are all acknowledged, so completion has to be checked before the cancel mark.
    // The fourth index in the next call is open, and there the mark decides.
    EXPECT_NO_THROW(session_->wait_for_every_ack(run, indexes(3)));
    EXPECT_THROW(session_->wait_for_every_ack(run, indexes(4)), TransferCancelled);
    // Four outstanding chunks are far below the limit, so the cancel has to be noticed even when
    // there is no need to wait for room.
    EXPECT_THROW(session_->wait_for_relay_window(run, indexes(4)), TransferCancelled);
}

TEST(TransferMetrics, FiguresAreWholeNumbersAveragedSinceTheStart) {
    struct Case {
        std::int64_t done, total;
        // Seconds between the start and now; a negative value puts the start in the future.
        double started_ago;
        std::int64_t rate, eta;
    };
    // A start in the future stands for "under a millisecond ago": the divisor is 0.001 s.
    const Case cases[] = {
        {0, 1000, 2.0, 0, 0},
        {0, 0, -5.0, 0, 0},
        {1000, 5000, -5.0, 1'000'000, 0},
        {7, 3'000'007, -5.0, 7000, 428},
        {6000, 5000, -5.0, 6'000'000, 0},
    };
    for (const Case& c : cases) {
        const nlohmann::json metrics =
            transfer_metrics(c.done, c.total, monotonic_now() - c.started_ago);
        EXPECT_EQ(metrics.at("rate_bps").get<std::int64_t>(), c.rate) << c.done << "/" << c.total;
        EXPECT_EQ(metrics.at("eta_seconds").get<std::int64_t>(), c.eta) << c.done << "/" << c.total;
    }

    // Slightly more than 2 s have passed when the function reads the clock, so the rate is at most
    // 4000 / 2 = 2000. The lower limit of 1900 tolerates a delay of about 0.1 s.
    const nlohmann::json averaged = transfer_metrics(4000, 10000, monotonic_now() - 2.0);
    const auto rate = averaged.at("rate_bps").get<std::int64_t>();
    EXPECT_LE(rate, 2000);
    EXPECT_GE(rate, 1900);
    // Uses the reported rate because the exact one varies; for any rate from 1900 to 2000 the
    // whole-number result is 3.
    EXPECT_EQ(averaged.at("eta_seconds").get<std::int64_t>(), 6000 / rate);
}

}  // namespace
}  // namespace velorin

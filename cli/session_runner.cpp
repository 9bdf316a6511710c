// SPDX-License-Identifier: Apache-2.0
#include "cli/session_runner.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "cli/event_output.hpp"
#include "cli/event_queue.hpp"
#include "cli/terminal_text.hpp"
#include "velorin/common/errors.hpp"
#include "velorin/common/lenient_json.hpp"
#include "velorin/contacts/invite.hpp"
#include "velorin/crypto/crypto.hpp"
#include "velorin/files/safe_filename.hpp"
#include "velorin/session/folder_progress.hpp"
#include "velorin/session/session.hpp"

namespace velorin::cli {

namespace {

// Drives one session from start to exit status on the main thread. The session's callback pushes
// events into a shared queue; run() pops them one at a time, prints them, lets _handle update the
// counters and trigger the next send or download, and asks _outcome whether the run is over.
// _start runs the session's start on a detached thread, so the stop flag and the deadline stay in
// force meanwhile. The progress fields need no lock, because the main thread alone touches them.
volatile std::sig_atomic_t g_stop_requested = 0;

// Stores to a volatile sig_atomic_t and does nothing else, as a handler may interrupt the program
// at a point where locking or printing would deadlock. The loops in run() and _start see the flag
// on their next pass.
extern "C" void on_stop_signal(int) {
    g_stop_requested = 1;
}

using Clock = std::chrono::steady_clock;

bool _is_direction(const nlohmann::json& payload, const char* direction) {
    return member_text(payload, "direction") == direction;
}

// Reacts to the events of one session on the main thread: sends the chats one after another,
// then the files one after another, takes or declines offers and counts what --until asks for.
class SessionRun {
  public:
    explicit SessionRun(const SessionOptions& options)
        : options_(options), output_(options.json, isatty(STDOUT_FILENO) != 0) {}

    int run() {
        // The deadline covers the start too: a relay that answers its health check or the first
        // hello slowly must not keep the run past --timeout.
        const auto deadline =
            options_.timeout_seconds
                ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(*options_.timeout_seconds))
                : Clock::time_point::max();
        std::shared_ptr<SecureSession> session;
        try {
            session = _create_session();
        } catch (const InputError&) {
            throw;  // a malformed code or invite is a bad argument
        } catch (const std::exception& error) {
            return _start_failed(error);
        }
        if (const int status = _start(session, deadline); status >= 0) {
            session->stop();
            return status;
        }
        // Set once the start has succeeded and before the first pop: _handle calls through
        // session_, and events that came in during the start have waited in the queue.
        session_ = session;
        int status = -1;
        while (status < 0) {
            if (g_stop_requested) {
                status = 0;
                break;
            }
            if (Clock::now() >= deadline) {
                status = _timed_out("");
                break;
            }
            // The wait is capped at 100 ms so that the stop flag, the deadline and the idle
            // condition are looked at even when no event comes.
            if (auto event = queue_.pop(std::chrono::milliseconds(100))) {
                output_.print(event->first, event->second);
                _handle(event->first, event->second);
            }
            status = _outcome();
        }
        // After a timeout in the loop this is the second finish(), since _timed_out calls it as
        // well, so finish() has to bear a repeat.
        output_.finish();
        // Tells the peer, waiting a second at most: Ctrl+C, SIGTERM and a finished run alike.
        session->leave();
        return status;
    }

  private:
    // Starts the session on a thread of its own and waits for it until the deadline or a stop
    // signal; -1 once it started, else the exit status. A start left behind ends with the process
    // (main leaves without waiting for session threads), and a session stopped before its poll
    // thread runs never polls.
    int _start(const std::shared_ptr<SecureSession>& session, Clock::time_point deadline) {
        // Shared with the thread because _start may return on a stop or timeout while start() is
        // still running; the thread then sets its result on a promise that still exists.
        auto outcome = std::make_shared<std::promise<void>>();
        std::future<void> started = outcome->get_future();
        std::thread([session, outcome] {
            try {
                session->start();
                outcome->set_value();
            } catch (...) {
                outcome->set_exception(std::current_exception());
            }
        }).detach();
        while (started.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (g_stop_requested) {
                return 0;
            }
            if (Clock::now() >= deadline) {
                return _timed_out(" while connecting to the relay");
            }
        }
        try {
            started.get();
            return -1;
        } catch (const std::exception& error) {
            return _start_failed(error);
        }
    }

    int _start_failed(const std::exception& error) {
        output_.finish();
        std::fprintf(stderr, "velorin-cli: could not start the session: %s\n",
                     terminal_safe_text(error.what()).c_str());
        return 1;
    }

    // Reads timeout_seconds unchecked: without a timeout the deadline is time_point::max(), so the
    // callers do not get here. With 30 seconds, _start's stage gives "timed out after 30 seconds
    // while connecting to the relay."
    int _timed_out(const char* stage) {
        output_.finish();
        std::fprintf(stderr, "velorin-cli: timed out after %g seconds%s.\n",
                     *options_.timeout_seconds, stage);
        return 1;
    }

    // An invite takes precedence over options_.code, while a relay URL or token given as an option
    // takes precedence over the one in the invite.
    std::shared_ptr<SecureSession> _create_session() {
        std::string relay_url = options_.relay_url;
        std::string relay_token = options_.relay_token;
        PairCode code;
        if (!options_.invite.empty()) {
            const PairInvite invite = parse_invite(options_.invite);
            code = invite.pair_code;
            if (relay_url.empty()) {
                relay_url = invite.relay_url;
            }
            if (relay_token.empty()) {
                relay_token = invite.relay_token;
            }
        } else {
            code = parse_pair_code(options_.code);
        }
        SessionTimings timings;
        timings.announce_capabilities = !options_.no_streaming;
        timings.chunk_pipeline_depth = options_.pipeline_depth;
        // A depth asked for holds over any link.
        if (options_.pipeline_depth_given)
            timings.long_link_pipeline_depth = 0;
        timings.heartbeat_seconds = options_.heartbeat_seconds;
        timings.peer_silence_seconds = 3 * options_.heartbeat_seconds;
        // For measuring what durable downloads cost (bench/transfer_bench.sh): chunks per sync,
        // 0 for none at all.
        if (const char* batch = std::getenv("VELORIN_SYNC_BATCH_CHUNKS"); batch != nullptr)
            timings.sync_batch_chunks = std::strtoul(batch, nullptr, 10);
        // The callback owns a share of the queue instead of pointing at this object, since
        // detached session threads may push events after the SessionRun is gone.
        return SecureSession::create(
            relay_url, code, options_.name,
            [queue = queue_ptr_](const std::string& type, nlohmann::json payload) {
                queue->push(type, std::move(payload));
            },
            options_.relay_key, relay_token, timings);
    }

    // The order of the branches matters: the failure of the chat in flight is taken before the
    // branches that read the direction, so it moves the chats on and is not counted as a failed
    // transfer.
    void _handle(const std::string& type, const nlohmann::json& payload) {
        // A later ready is let pass: calling _next_chat again could send a second chat while the
        // first is still in flight.
        if (type == "ready" && !paired_) {
            paired_ = true;
            _next_chat();
        } else if (type == "chat") {
            ++chats_received_;
        } else if (type == "chat_sent" && chat_in_flight_) {
            chat_in_flight_ = false;
            _next_chat();
        } else if (type == "error" && chat_in_flight_ &&
                   member_text(payload, "text").starts_with("Message send failed")) {
            chat_in_flight_ = false;
            _next_chat();
        } else if (type == "file_offer") {
            _take_offer(payload);
        } else if (type == "received") {
            ++files_received_;
            _download_ended(member_text(payload, "id"));
        } else if (_is_direction(payload, "receive") && (type == "error" || type == "cancelled")) {
            ++downloads_failed_;
            _download_ended(member_text(payload, "id"));
        } else if (_is_direction(payload, "send") && send_in_flight_ &&
                   !folder_of_file_event(payload)) {
            // Events for which folder_of_file_event finds something were left out above, so a
            // folder counts as one send however many files it holds.
            const bool sent =
                (type == "transfer" && member_text(payload, "text").starts_with("Sent ")) ||
                (type == "folder" && member_text(payload, "state") == "sent");
            const bool empty = type == "folder" && member_text(payload, "state") == "empty";
            if (type == "folder" && !sent && !empty)
                return;  // the folder has begun
            if (sent || empty || type == "error" || type == "cancelled") {
                sends_succeeded_ += sent ? 1 : 0;
                ++sends_ended_;
                send_in_flight_ = false;
                _next_file();
            }
        }
    }

    void _next_chat() {
        if (next_chat_ < options_.chats.size()) {
            chat_in_flight_ = true;
            session_->send_chat(options_.chats[next_chat_++]);
        } else {
            _next_file();
        }
    }

    // Does nothing while a chat or a send is in flight, so at most one file or folder is under
    // way; the event that ends it calls here again.
    void _next_file() {
        if (!chat_in_flight_ && !send_in_flight_ && next_send_ < options_.sends.size()) {
            send_in_flight_ = true;
            const std::string& path = options_.sends[next_send_++];
            std::error_code error;
            // The error_code overload does not throw: a path that is missing or cannot be examined
            // counts as no directory and goes to send_file.
            if (std::filesystem::is_directory(utf8_path(path), error)) {
                session_->send_folder(utf8_path(path));
            } else {
                session_->send_file(path);
            }
        }
    }

    void _take_offer(const nlohmann::json& payload) {
        const nlohmann::json* offer = json_member(payload, "offer");
        if (offer == nullptr || !offer->is_object()) {
            return;
        }
        if (options_.decline) {
            try {
                session_->decline_file(*offer);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "velorin-cli: could not decline: %s\n",
                             terminal_safe_text(error.what()).c_str());
            }
            return;
        }
        // This id must match the one in the later received, error or cancelled event; otherwise
        // the set would not empty and the idle condition could not hold.
        active_downloads_.insert(member_text(*offer, "file_id"));
        last_activity_ = Clock::now();
        session_->download_offer(*offer, options_.receive_dir);
    }

    void _download_ended(const std::string& file_id) {
        active_downloads_.erase(file_id);
        last_activity_ = Clock::now();
    }

    // 0 or 1 once the run is over, -1 while it goes on.
    int _outcome() const {
        const bool any_condition = options_.until_chats || options_.until_files ||
                                   options_.until_sent || options_.until_idle_after_files;
        if (!any_condition) {
            return -1;
        }
        // Fails once the sends have all ended short of the goal, whatever the other conditions
        // say. With a goal of 3, three sends and one failure, sends_ended_ is 3 and
        // sends_succeeded_ 2, so 1 of 3 is reported.
        if (options_.until_sent && next_send_ == options_.sends.size() && !send_in_flight_ &&
            sends_succeeded_ < *options_.until_sent &&
            sends_ended_ >= static_cast<int>(options_.sends.size())) {
            std::fprintf(stderr, "velorin-cli: %d of %zu file(s) could not be sent.\n",
                         sends_ended_ - sends_succeeded_, options_.sends.size());
            return 1;
        }
        const bool chats_done = !options_.until_chats || chats_received_ >= *options_.until_chats;
        const bool files_done = !options_.until_files || files_received_ >= *options_.until_files;
        const bool sent_done = !options_.until_sent || sends_succeeded_ >= *options_.until_sent;
        bool idle_done = true;
        if (options_.until_idle_after_files) {
            const auto idle = std::chrono::duration<double>(Clock::now() - last_activity_);
            // At least one download must have ended, or the run could stop before the first offer.
            // With a limit of 5 seconds and downloads ending at seconds 10 and 12, this holds from
            // second 17 on.
            idle_done = (files_received_ + downloads_failed_) > 0 && active_downloads_.empty() &&
                        idle.count() >= *options_.until_idle_after_files;
        }
        // Our own --chat texts always go out before the run ends.
        const bool own_chats_sent = next_chat_ == options_.chats.size() && !chat_in_flight_;
        if (own_chats_sent && chats_done && files_done && sent_done && idle_done) {
            // Failed downloads turn the status to 1 when the idle condition is in use; otherwise
            // the conditions asked for were met and the status is 0.
            return downloads_failed_ > 0 && options_.until_idle_after_files ? 1 : 0;
        }
        return -1;
    }

    const SessionOptions& options_;
    EventOutput output_;
    std::shared_ptr<EventQueue> queue_ptr_ = std::make_shared<EventQueue>();
    EventQueue& queue_ = *queue_ptr_;
    std::shared_ptr<SecureSession> session_;

    bool paired_ = false;
    // Index of the next chat to send. It already equals the size while the last chat is in flight,
    // hence the flag beside it; next_send_ works the same way.
    std::size_t next_chat_ = 0;
    bool chat_in_flight_ = false;
    std::size_t next_send_ = 0;
    bool send_in_flight_ = false;
    int sends_succeeded_ = 0;
    int sends_ended_ = 0;
    int chats_received_ = 0;
    int files_received_ = 0;
    int downloads_failed_ = 0;
    std::set<std::string> active_downloads_;
    Clock::time_point last_activity_ = Clock::now();
};

}  // namespace

// Zeroed sa_flags keep the handler installed after the first signal, so a second Ctrl+C sets the
// flag again rather than killing the process.
void install_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int run_session(const SessionOptions& options) {
    return SessionRun(options).run();
}

}  // namespace velorin::cli

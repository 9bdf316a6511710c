// SPDX-License-Identifier: Apache-2.0
#include "relay/metrics/metrics_page.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string_view>

namespace velorin::relay::metrics {
namespace {

// Builds the metrics page as one string. render_metrics() makes a Page, lets helpers append to it
// by reference, and moves the text out at the end, so the order of the calls is the order on the
// page. A family's HELP and TYPE lines have to come before its samples, and nothing here checks
// that. The counters are read with separate relaxed loads while other threads go on counting, so
// two figures on one page may belong to slightly different moments.
class Page {
  public:
    // Name and help go in unescaped, so a line break or backslash in the help text would spoil the
    // page.
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }

    // `labels` is written as given: `name="value",...`, values escaped by label().
    void sample(std::string_view name, std::string_view labels, double value) {
        out_ += name;
        // Without labels the braces are left out too, giving `name 5`.
        if (!labels.empty()) {
            out_ += '{';
            out_ += labels;
            out_ += '}';
        }
        // 17 significant digits read back to the same double; the longest such text has 24
        // characters, which fits with the space, the line break and the end mark.
        char number[40];
        std::snprintf(number, sizeof number, " %.17g\n", value);
        out_ += number;
    }
    // Whole numbers get their own overload because a double rounds counts above 2^53. A plain int
    // argument would be ambiguous between the two.
    void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
        out_ += name;
        if (!labels.empty()) {
            out_ += '{';
            out_ += labels;
            out_ += '}';
        }
        out_ += ' ';
        out_ += std::to_string(value);
        out_ += '\n';
    }

    // Leaves the page without its text, so it is the last call on a Page.
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

// One label, its value escaped as the format wants (backslash, quote, line break).
std::string _label(std::string_view name, std::string_view value) {
    std::string out(name);
    out += "=\"";
    for (const char c : value) {
        // A value a"b becomes name="a\"b". The backslash is escaped as well, or a backslash
        // followed by n in the value would read back as a line break.
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

void _requests(Page& page, const http::Router& router, const http::FrontCounters& front) {
    page.family("velorin_relay_requests_total", "counter",
                "Requests answered, by route pattern, method and status.");
    // The loop runs one slot past the last route: with 6 routes, slots 0 to 5 are routes and slot
    // 6 gets the "none" and "any" labels. route_at() is not asked for that slot.
    for (std::size_t slot = 0; slot <= router.size(); ++slot) {
        const bool routed = slot < router.size();
        const std::string route_labels =
            routed ? _label("route", router.route_at(slot).pattern) + "," +
                         _label("method", router.route_at(slot).method)
                   : _label("route", "none") + "," + _label("method", "any");
        for (int status = http::FrontCounters::LOWEST_STATUS;
             status < http::FrontCounters::LOWEST_STATUS + http::FrontCounters::STATUS_SLOTS;
             ++status) {
            // Zero counts are skipped, so a series appears only once its status has been given.
            // The count is loaded once, so the value tested is the value written.
            if (const std::uint64_t count = front.requests(slot, status); count != 0) {
                page.sample("velorin_relay_requests_total",
                            route_labels + "," + _label("status", std::to_string(status)), count);
            }
        }
    }
}

void _store_latency(Page& page, const StoreMeter& store) {
    page.family("velorin_relay_store_seconds", "histogram",
                "Time the store took for each call, by operation.");
    // The cast relies on the StoreOperation values running from 0 without gaps and on
    // STORE_OPERATIONS matching their number.
    for (std::size_t op = 0; op < STORE_OPERATIONS; ++op) {
        const LatencyHistogram& histogram = store.latency[op];
        const std::string op_label = _label("op", operation_name(static_cast<StoreOperation>(op)));
        std::uint64_t cumulative = 0;
        for (std::size_t i = 0; i <= LATENCY_BOUNDS.size(); ++i) {
            // The histogram stores separate buckets but the format wants running totals: buckets
            // 3, 2, 1 are written as 3, 5, 6.
            cumulative += histogram.bucket(i);
            char bound[32];
            if (i < LATENCY_BOUNDS.size()) {
                // %g drops trailing zeros: 0.00025 stays as it is and 1.0 becomes "1". The text is
                // part of the series' identity, so another format would start new series.
                std::snprintf(bound, sizeof bound, "%g", LATENCY_BOUNDS[i]);
            } else {
                std::snprintf(bound, sizeof bound, "+Inf");
            }
            page.sample("velorin_relay_store_seconds_bucket", op_label + "," + _label("le", bound),
                        cumulative);
        }
        page.sample("velorin_relay_store_seconds_sum", op_label, histogram.sum_seconds());
        // A scrape that falls inside an observe() call can show a count that differs from the +Inf
        // bucket by that call.
        page.sample("velorin_relay_store_seconds_count", op_label, histogram.count());
    }
}

void _one(Page& page, std::string_view name, std::string_view type, std::string_view help,
          std::uint64_t value) {
    page.family(name, type, help);
    page.sample(name, "", value);
}

}  // namespace

std::string render_metrics(const http::Router& router, const http::FrontCounters& front,
                           const StoreMeter& store, const RelayReadings& readings) {
    Page page;
    _requests(page, router, front);
    _one(page, "velorin_relay_received_bytes_total", "counter", "Request body bytes received.",
         front.bytes_in.load(std::memory_order_relaxed));
    _one(page, "velorin_relay_sent_bytes_total", "counter", "Answer body bytes sent.",
         front.bytes_out.load(std::memory_order_relaxed));
    _one(page, "velorin_relay_open_connections", "gauge", "Connections open now.",
         readings.open_connections);
    // The gauge is signed; cast directly, a reading of -1 would be shown as 18446744073709551615.
    const std::int64_t held = front.held.load(std::memory_order_relaxed);
    _one(page, "velorin_relay_held_answers", "gauge",
         "Requests held open until something arrives for them.",
         static_cast<std::uint64_t>(held < 0 ? 0 : held));
    _one(page, "velorin_relay_shed_connections_total", "counter",
         "Idle connections closed to make room for new ones.", readings.shed_connections);
    _one(page, "velorin_relay_refused_connections_total", "counter",
         "New connections turned away with 503 because no room could be made.",
         front.turned_away.load(std::memory_order_relaxed));
    _one(page, "velorin_relay_body_memory_bytes", "gauge",
         "Memory held by request bodies being read.", readings.body_memory_bytes);

    page.family("velorin_relay_quota_refusals_total", "counter",
                "Messages and chunks the store refused, by the quota that was full.");
    // Unlike the request counts, these are written at zero too, so each reason has its series from
    // the first scrape.
    for (std::size_t reason = 0; reason < REFUSAL_REASONS; ++reason) {
        page.sample("velorin_relay_quota_refusals_total", _label("reason", refusal_reason(reason)),
                    store.refusals[reason].load(std::memory_order_relaxed));
    }
    _one(page, "velorin_relay_store_failures_total", "counter",
         "Store calls that found the store unavailable.",
         store.failures.load(std::memory_order_relaxed));
    _one(page, "velorin_relay_stored_chunks", "gauge", "Chunks in the store.",
         readings.stored_chunks);
    _one(page, "velorin_relay_stored_chunk_bytes", "gauge",
         "Bytes the stored chunks count against the quotas.", readings.stored_chunk_bytes);
    _one(page, "velorin_relay_expired_items_total", "counter",
         "Chunks and mailboxes this relay's sweeps removed as expired.", readings.expired_items);
    _store_latency(page, store);
    _one(page, "process_resident_memory_bytes", "gauge", "Resident memory of the relay process.",
         readings.resident_memory_bytes);
    return page.take();
}

std::uint64_t resident_memory_bytes() {
    // The first two fields are the total and the resident size, both in pages; the first is read
    // only to get past it.
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    if (!(statm >> size >> resident)) {
        return 0;
    }
    const long page = sysconf(_SC_PAGESIZE);
    // sysconf() gives -1 on failure, and then 4096 is assumed: 2500 resident pages make 10240000
    // bytes.
    return resident * static_cast<std::uint64_t>(page > 0 ? page : 4096);
}

}  // namespace velorin::relay::metrics

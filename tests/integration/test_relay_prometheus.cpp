// SPDX-License-Identifier: Apache-2.0
// A real Prometheus scrapes a relay's metrics listener every second while two clients move a
// file through the relay; a query through Prometheus's HTTP API then sees the transfer's
// requests under their route, with no session ID in any series.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/cli_processes.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"
#include "support/transfer_pair.hpp"

namespace velorin::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* PROMETHEUS = "/usr/bin/prometheus";
const std::string CHUNK_POSTS =
    R"(velorin_relay_requests_total{route="/v1/sessions/{}/files/{}/chunks/{}",method="POST",status="200"})";

class Prometheus {
  public:
    // Scrapes `target` (HOST:PORT) every second, keeping its data under `folder`.
    Prometheus(const fs::path& folder, const std::string& target) {
        const fs::path config = folder / "prometheus.yml";
        std::ofstream(config) << "global:\n"
                              << "  scrape_interval: 1s\n"
                              << "  evaluation_interval: 1s\n"
                              << "scrape_configs:\n"
                              << "  - job_name: velorin-relay\n"
                              << "    static_configs:\n"
                              << "      - targets: ['" << target << "']\n";
        port_ = free_loopback_port();
        process_ = std::make_unique<ChildProcess>(
            PROMETHEUS,
            std::vector<std::string>{"--config.file=" + config.string(),
                                     "--storage.tsdb.path=" + (folder / "data").string(),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
    }

    // The value of an instant query's single series, or nothing while it has none.
    std::optional<double> query(const std::string& expression) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(5s);
        const auto result =
            client.Get("/api/v1/query", httplib::Params{{"query", expression}}, httplib::Headers{});
        if (!result || result->status != 200) {
            return std::nullopt;
        }
        const json answer = json::parse(result->body);
        const json& series = answer["data"]["result"];
        if (series.size() != 1) {
            return std::nullopt;
        }
        return std::stod(series[0]["value"][1].get<std::string>());
    }

    // Every series name and label set of the scraped job, as Prometheus returns them.
    std::string series_of_job() const {
        httplib::Client client("127.0.0.1", port_);
        const auto result =
            client.Get("/api/v1/series", httplib::Params{{"match[]", R"({job="velorin-relay"})"}},
                       httplib::Headers{});
        return result && result->status == 200 ? result->body : std::string();
    }

  private:
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// Polls `read` every 200 ms until it gives `wanted`, for at most `limit`; gives the last value.
std::optional<double> wait_for(const std::function<std::optional<double>()>& read, double wanted,
                               std::chrono::seconds limit) {
    std::optional<double> value;
    for (const auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
        value = read();
        if (value && *value == wanted) {
            break;
        }
    }
    return value;
}

double relay_value(int metrics_port, const std::string& sample) {
    httplib::Client client("127.0.0.1", metrics_port);
    const auto page = client.Get("/metrics");
    if (!page) {
        return -1;
    }
    const std::size_t at = page->body.find("\n" + sample + " ");
    return at == std::string::npos ? 0 : std::stod(page->body.substr(at + sample.size() + 2));
}

TEST(RelayPrometheus, AQueryThroughPrometheusSeesATransfersRequests) {
    if (!fs::exists(PROMETHEUS)) {
        GTEST_SKIP() << PROMETHEUS << " is not installed (scripts/install-deps.sh installs it)";
    }
    TempDir folder;
    const int metrics_port = free_loopback_port();
    RelayProgram relay({"--port", "0", "--quiet", "--metrics-listen",
                        "127.0.0.1:" + std::to_string(metrics_port)});
    const Prometheus prometheus(folder.path(), "127.0.0.1:" + std::to_string(metrics_port));
    ASSERT_EQ(wait_for([&] { return prometheus.query(R"(up{job="velorin-relay"})"); }, 1, 30s), 1)
        << "Prometheus never scraped the relay";

    const fs::path source = folder.path() / "payload.bin";
    const fs::path inbox = folder.path() / "in";
    fs::create_directories(inbox);
    write_pattern_file(source, 3 * MiB, 5);
    const std::string code = new_pairing_code();
    auto sender =
        cli_session(relay.url(), {"--code", code, "--send", source.string(), "--until-sent", "1"});
    auto receiver = cli_session(
        relay.url(), {"--code", code, "--receive-dir", inbox.string(), "--until-files", "1"});
    events_until_exit(*sender);
    events_until_exit(*receiver);
    ASSERT_EQ(sender->wait_for_exit(), 0) << sender->read_stderr();
    ASSERT_EQ(receiver->wait_for_exit(), 0) << receiver->read_stderr();
    ASSERT_EQ(file_sha256(inbox / "payload.bin"), file_sha256(source));

    // The relay's own count, then the same through Prometheus once a scrape has taken it.
    const double posted = relay_value(metrics_port, CHUNK_POSTS);
    EXPECT_GE(posted, 3) << "a 3 MiB file is at least three chunks";
    EXPECT_EQ(wait_for([&] { return prometheus.query(CHUNK_POSTS); }, posted, 30s), posted);
    const auto received =
        wait_for([&] { return prometheus.query("velorin_relay_received_bytes_total"); },
                 relay_value(metrics_port, "velorin_relay_received_bytes_total"), 30s);
    ASSERT_TRUE(received);
    EXPECT_GE(*received, 3 * MiB);
    EXPECT_EQ(prometheus.series_of_job().find(code), std::string::npos);
}

}  // namespace
}  // namespace velorin::testing

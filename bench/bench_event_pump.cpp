// SPDX-License-Identifier: Apache-2.0
// How long one run of the window's event pump keeps the GUI thread busy with a burst of
// 10,000 events, half transfer progress and half chat-log lines, as a fast transfer produces.
// Each iteration uses a fresh window so that the chat log does not grow from one to the next.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <QApplication>

#include "client_gui/desktop/dialogs.hpp"
#include "client_gui/window/velorin_app.hpp"

namespace velorin {
namespace {

constexpr int BURST = 10'000;

QApplication& _application() {
    static QApplication* application = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
        }
        static int argc = 1;
        static char name[] = "bench_event_pump";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *application;
}

void _queue_burst(VelorinApp& app) {
    const EventSink sink = app.event_sink();
    for (int i = 0; i < BURST / 2; ++i) {
        const std::int64_t done = static_cast<std::int64_t>(i) * 4096;
        sink("transfer", {{"id", "AAAAAAAAAAAAAAAAAAAAAA"},
                          {"direction", "send"},
                          {"filename", "holiday.mkv"},
                          {"size", 1LL << 31},
                          {"text", "Streaming holiday.mkv"},
                          {"percent", i * 100 / (BURST / 2)},
                          {"bytes_done", done},
                          {"rate_bps", 52'428'800},
                          {"eta_seconds", 40}});
        sink("log", {{"text", "Uploaded chunk " + std::to_string(i) + " of holiday.mkv."}});
    }
}

void BM_PumpBurst(benchmark::State& state) {
    _application();
    // APPDATA points at an empty folder, so the windows start from defaults and write nothing.
    const std::string folder = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                               "/velorin-bench-empty-settings";
    qputenv("APPDATA", QByteArray::fromStdString(folder));
    double slowest_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto app = std::make_unique<VelorinApp>(make_qt_dialogs());
        app->resize(1280, 900);
        app->show();
        QApplication::processEvents();
        _queue_burst(*app);
        state.ResumeTiming();

        const auto started = std::chrono::steady_clock::now();
        app->process_events();
        const std::chrono::duration<double, std::milli> busy =
            std::chrono::steady_clock::now() - started;
        slowest_ms = std::max(slowest_ms, busy.count());

        state.PauseTiming();
        app->hide();
        app.reset();
        state.ResumeTiming();
    }
    state.counters["events"] = BURST;
    state.counters["slowest_ms"] = slowest_ms;
    std::printf(
        "GUI thread busy for %d events in one pump run: slowest %.1f ms (target < 200 ms)\n", BURST,
        slowest_ms);
}
BENCHMARK(BM_PumpBurst)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace velorin

BENCHMARK_MAIN();

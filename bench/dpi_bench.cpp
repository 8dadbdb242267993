// Protocol detection per frame on real captures: every frame of a capture
// through decoding and the engine, as the packet path gives it when a
// DPI rule asks. "Fresh": each pass starts with no connection known (the
// records are purged between passes, outside the timing), so the frames pay
// for the library's inspection; "Known": the connections were seen before,
// so detection has finished and a frame costs the table lookup.
//
//   dpi_bench [--captures=DIR] [benchmark options]
// DIR holds the captures (default: the tests' own, tests/data/pcap); one it
// lacks is reported as that case's error.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/engine/CaptureFile.h"
#include "core/engine/DPI.h"
#include "core/engine/Frame.h"

namespace {

const char* const kCaptures[] = {"facebook.pcap", "bittorrent.pcap", "kerberos-login.pcap",
                                 "zoom2.pcap",    "ssh.pcap",        "whatsapp_login_call.pcap"};

std::filesystem::path g_capture_dir = QB_TEST_CAPTURE_DIR;

std::vector<std::vector<uint8_t>> Frames(const std::string& name) {
    const std::filesystem::path path = g_capture_dir / name;
    qb::TCaptureReader reader(path.string());
    std::vector<std::vector<uint8_t>> frames;
    qb::TCaptureFrame frame;
    while (reader.Next(frame)) frames.push_back(frame.data);
    return frames;
}

void Replay(qb::TDPIEngine& engine, const std::vector<std::vector<uint8_t>>& frames) {
    for (const auto& frame : frames) {
        const qb::TFrameInfo info = qb::DecodeFrame(frame, 2);
        benchmark::DoNotOptimize(engine.Detect(info, frame));
    }
}

void BM_Detect(benchmark::State& state, bool known) {
    const char* name = kCaptures[state.range(0)];
    state.SetLabel(name);
    if (!std::filesystem::is_regular_file(g_capture_dir / name)) {
        state.SkipWithError(("no capture " + (g_capture_dir / name).string()).c_str());
        return;
    }
    const auto frames = Frames(name);
    qb::TManualTickSource ticks;
    qb::TDPIEngine engine(ticks);
    if (known) Replay(engine, frames);
    for (auto _ : state) {
        if (!known) {
            state.PauseTiming();
            ticks.Advance(qb::TDPIConnection::kTimeToLive);
            engine.Purge();
            state.ResumeTiming();
        }
        Replay(engine, frames);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames.size()));
    state.counters["time_per_frame"] =
        benchmark::Counter(static_cast<double>(state.iterations() * frames.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK_CAPTURE(BM_Detect, Fresh, false)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Detect, Known, true)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    const std::string option = "--captures=";
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(option, 0) == 0) {
            g_capture_dir = arg.substr(option.size());
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

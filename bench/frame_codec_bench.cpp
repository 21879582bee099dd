// Throughput of the box frame codec for a short (8-byte) and a long (4 KiB)
// payload, beside a plain copy of the same frame bytes measured in the same
// run. Prints the codec-to-copy time ratios after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "Src/DiagPlatform/DiagPlatformStack.h"

namespace {

using pelloran32::DiagPlatformFrame;
using pelloran32::DiagPlatformStack;

// Counts what the codec hands out, so that nothing is optimised away.
class SinkCallback : public pelloran32::IDiagPlatformStackCallback {
public:
    // The pointer is only kept alive, not read; the running byte count is what BM_Encode checks
    // after its loop.
    void SendBytes(const uint8_t* bytes, uint16_t count) override {
        benchmark::DoNotOptimize(bytes);
        sentBytes += count;
    }
    // All four handlers end in Take, so a decoded frame adds one to the count whichever route the
    // stack picks for it.
    void OnStackRecv0x2B(DiagPlatformFrame* frame) override { Take(frame); }
    void OnStackRespData0x2B(DiagPlatformFrame* frame) override { Take(frame); }
    void OnStackRecv0x2X(DiagPlatformFrame* frame) override { Take(frame); }
    void OnStackRespData0x2X(DiagPlatformFrame* frame) override { Take(frame); }
    void ReplaceAll(const char*, char*, std::size_t, const char*, const char*) override {}
    int32_t HexTextToBytes(const char*, uint8_t*, std::size_t) override { return 0; }
    void LogHex(const uint8_t*, int32_t) override {}

    // Neither total is ever reset, so each benchmark call needs a sink of its own for its check
    // against the iteration count to hold.
    uint64_t sentBytes = 0;
    uint64_t frames = 0;

private:
    void Take(DiagPlatformFrame* frame) {
        benchmark::DoNotOptimize(frame->Data);
        ++frames;
    }
};

// Repeatable bytes that wrap at 256: index 0 gives 7, index 8 gives 255, index 9 gives 30. As 31
// is odd, all 256 values occur before the pattern repeats.
std::vector<uint8_t> Payload(std::size_t n) {
    std::vector<uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<uint8_t>(i * 31 + 7);
    return data;
}

// The frame borrows the payload's buffer without copying it, so the vector must outlive the frame
// and must not be resized meanwhile.
DiagPlatformFrame Request(std::vector<uint8_t>& payload) {
    DiagPlatformFrame request;
    request.Counter = 1;
    request.Cmd = 0x61;  // a reply, so that decoding routes it without a log line
    request.SubCmd = 0x14;
    // The length field has 16 bits: 4096 fits, but a payload of 65536 bytes would be announced as
    // 0.
    request.Length = static_cast<uint16_t>(payload.size());
    request.Data = payload.data();
    return request;
}

// The frame bytes of a payload, as the encoder produces them.
std::vector<uint8_t> Encoded(std::vector<uint8_t>& payload) {
    SinkCallback sink;
    std::vector<uint8_t> bytes;
    struct Capture : SinkCallback {
        std::vector<uint8_t>* out;
        // Copies the bytes out during the call; assign replaces earlier content, so the result
        // holds what the last SendBytes call delivered.
        void SendBytes(const uint8_t* b, uint16_t n) override { out->assign(b, b + n); }
    } capture;
    // Must be set before Send, because the override writes through this pointer.
    capture.out = &bytes;
    DiagPlatformStack stack(&capture);
    DiagPlatformFrame request = Request(payload);
    stack.Send(&request);
    return bytes;
}

void BM_Memcpy(benchmark::State& state) {
    auto payload = Payload(static_cast<std::size_t>(state.range(0)));
    const std::vector<uint8_t> frame = Encoded(payload);
    std::vector<uint8_t> copy(frame.size());
    for (auto _ : state) {
        // The copy covers the whole encoded frame, not just the payload, so that it moves as many
        // bytes as the codec handles.
        std::memcpy(copy.data(), frame.data(), frame.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_Encode(benchmark::State& state) {
    auto payload = Payload(static_cast<std::size_t>(state.range(0)));
    // A frame is the payload plus 10 bytes, 18 for 8 and 4106 for 4096; the check after the loop
    // reports an error if the encoder's output differs.
    const std::size_t frameSize = payload.size() + 10;
    SinkCallback sink;
    DiagPlatformStack stack(&sink);
    for (auto _ : state) {
        // Rebuilt on every pass, so the timing includes filling in these few fields, but no copy
        // of the payload.
        DiagPlatformFrame request = Request(payload);
        stack.Send(&request);
    }
    if (sink.sentBytes != static_cast<uint64_t>(state.iterations()) * frameSize)
        state.SkipWithError("frames not sent");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frameSize));
}

void BM_Decode(benchmark::State& state) {
    auto payload = Payload(static_cast<std::size_t>(state.range(0)));
    const std::vector<uint8_t> frame = Encoded(payload);
    SinkCallback sink;
    DiagPlatformStack stack(&sink);
    for (auto _ : state) {
        stack.Receive(frame.data(), static_cast<int>(frame.size()));
    }
    // Exactly one frame must come out per Receive call; a rejected frame would otherwise pass for
    // a fast decode.
    if (sink.frames != static_cast<uint64_t>(state.iterations()))
        state.SkipWithError("frames not decoded");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

// The sizes become part of the run names, such as BM_Memcpy/8, which Finalize looks up; a size
// changed here must be changed there too.
BENCHMARK(BM_Memcpy)->Arg(8)->Arg(4096);
BENCHMARK(BM_Encode)->Arg(8)->Arg(4096);
BENCHMARK(BM_Decode)->Arg(8)->Arg(4096);

// The usual table, then each codec time as a multiple of the copy of the
// same bytes.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // With repetitions, the median stands for the benchmark.
            if (run.error_occurred)
                continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
                continue;
            // The run name carries no aggregate suffix, so a median lands under the same key as
            // the single runs and replaces a time stored earlier.
            m_Times[run.run_name.str()] = run.GetAdjustedRealTime();
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* size : {"8", "4096"}) {
            const auto base = m_Times.find(std::string("BM_Memcpy/") + size);
            // A command-line filter can leave the copy out; without a positive base time there is
            // nothing to divide by, so that size gets no ratio.
            if (base == m_Times.end() || base->second <= 0)
                continue;
            for (const char* what : {"BM_Encode/", "BM_Decode/"}) {
                const auto t = m_Times.find(std::string(what) + size);
                if (t == m_Times.end())
                    continue;
                std::printf("%s%s: %.1f x memcpy of the same frame\n", what, size, t->second / base->second);
            }
        }
    }

private:
    std::map<std::string, double> m_Times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already removed the flags it knows, so whatever is left is an error.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

// FLV -> MPEG-TS remux of a one-minute 2 Mbit/s H.264 + AAC file: our FLV
// reader feeding our muxer, beside `ffmpeg -c copy -f mpegts` on the same
// file in the same run. Both write their transport stream to /dev/null.
//
// The source is made once with ffmpeg (testsrc with noise, so the encoder
// really spends 2 Mbit/s) and kept in the temporary directory.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FLV_Parser.h"
#include "Mpeg_TS.h"

namespace {

std::string Source()
{
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/t120_bench_remux_60s_2mbit.flv";
}

// Makes the source unless it is there already; empty when ffmpeg fails.
const std::string& SourceFile()
{
    static const std::string path = [] {
        const std::string p = Source();
        struct stat st;
        if (stat(p.c_str(), &st) == 0 && st.st_size > 10000000)
            return p;
        const std::string cmd =
            "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=640x360:rate=25,noise=alls=12:allf=t "
            "-f lavfi -i sine=frequency=440:sample_rate=44100 -t 60 -c:v libx264 -preset veryfast -profile:v main "
            "-bf 0 -g 50 -b:v 2M -minrate 2M -maxrate 2M -bufsize 2M -pix_fmt yuv420p -c:a aac -ac 2 -b:a 128k "
            "-bsf:v filter_units=remove_types=6 -flvflags no_sequence_end -f flv -y '" +
            p + ".part' && mv '" + p + ".part' '" + p + "'";
        return std::system(cmd.c_str()) == 0 ? p : std::string();
    }();
    return path;
}

class FlvToTs : public FLV_Parser, public Mpeg_TS {
public:
    explicit FlvToTs(FILE* out) : out(out) {}
    int OnMediaInfo(MediaInfo* m) override { return SetParameter(*m); }
    int OnVideoFrame(uint8_t* data, uint32_t length, uint32_t ts) override
    {
        return AddVideoFrame(data, length, 1, ts, nullptr);
    }
    int OnAudioFrame(uint8_t* data, uint32_t length, uint32_t ts) override { return AddAudioFrame(data, length, ts); }
    int OnOutputData(const void* p1, uint32_t n1, const void* p2, uint32_t n2) override
    {
        bytes += n1 + (p2 ? n2 : 0);
        if (std::fwrite(p1, 1, n1, out) != n1)
            return -1;
        return p2 && n2 && std::fwrite(p2, 1, n2, out) != n2 ? -1 : 0;
    }
    FILE* out;
    uint64_t bytes = 0;
};

double g_ffmpegSeconds = 0;

void BM_RemuxFfmpegCopy(benchmark::State& state)
{
    const std::string& src = SourceFile();
    if (src.empty()) {
        state.SkipWithError("ffmpeg with libx264 is needed to make the source");
        return;
    }
    const std::string cmd = "ffmpeg -nostdin -v error -i '" + src + "' -c copy -f mpegts -y /dev/null";
    double total = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) {
            state.SkipWithError("ffmpeg -c copy failed");
            return;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    g_ffmpegSeconds = total / double(state.iterations());
    struct stat st;
    stat(src.c_str(), &st);
    state.SetBytesProcessed(int64_t(state.iterations()) * st.st_size);
}

void BM_RemuxOurs(benchmark::State& state)
{
    const std::string& src = SourceFile();
    if (src.empty()) {
        state.SkipWithError("ffmpeg with libx264 is needed to make the source");
        return;
    }
    FILE* out = std::fopen("/dev/null", "wb");
    double total = 0;
    uint64_t bytes = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        FlvToTs mux(out);
        if (mux.FLV_Parser::Parse(src.c_str(), 0, 0, 0) != 0) {
            state.SkipWithError("our remux failed");
            break;
        }
        std::fflush(out);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bytes = mux.bytes;
    }
    std::fclose(out);
    struct stat st;
    stat(src.c_str(), &st);
    state.SetBytesProcessed(int64_t(state.iterations()) * st.st_size);
    state.counters["ts_bytes"] = double(bytes);
    if (g_ffmpegSeconds > 0 && total > 0)
        state.counters["x_faster_than_ffmpeg"] = g_ffmpegSeconds / (total / double(state.iterations()));
}

} // namespace

// ffmpeg first: the second benchmark reports the ratio to it.
BENCHMARK(BM_RemuxFfmpegCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_RemuxOurs)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK_MAIN();

// Encoding and decoding of send-data PDUs: time per PDU and how many payload
// bytes each one copies. A copy is detected by comparing data pointers: the
// encoded PDU's data must sit right behind its header in the application's
// buffer, and a decoded PDU's data must point into the received buffer.
#include <benchmark/benchmark.h>

#include <cstring>

#include "MCS_Domain_Pdu.h"

namespace {

void Fill(MCS_Domain_Pdu_SDin& pdu)
{
    pdu.SetInitiator(0x100001);
    pdu.SetChannel(1001);
    pdu.SetPriority(0);
    pdu.SetBegin();
    pdu.SetEnd();
    pdu.SetPackageSize(0);
}

TAppBuffer* NewPayload(uint32_t n)
{
    TAppBuffer* b = TAppBuffer::New(n);
    std::memset(b->Data(), 0x5A, n);
    return b;
}

void Report(benchmark::State& state, uint64_t copied, uint32_t n)
{
    state.counters["payload_copied_per_pdu"] =
        benchmark::Counter(static_cast<double>(copied), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n);
}

// Encodes one send-data PDU over n payload bytes again and again. When the
// PDU is the data's only holder the header goes into its headroom; while
// the application still holds it (or it is queued elsewhere) the headroom
// is not written and the PDU is built in a buffer of its own.
void EncodeSendData(benchmark::State& state, bool app_holds_data)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    TAppBuffer* data = NewPayload(n);
    const uint8_t* payload = data->Data();
    MCS_Domain_Pdu_SDrq pdu;
    Fill(pdu);
    pdu.RefData(data, 0, n);
    if (!app_holds_data) {
        data->ReleaseRef();
        data = nullptr;
    }
    uint64_t copied = 0;
    for (auto _ : state) {
        TBuffer* out = pdu.EncodeX();
        if (!out) {
            state.SkipWithError("out of memory");
            break;
        }
        if (out->Data() + pdu.GetHeaderSize() != payload)
            copied += n;
        benchmark::DoNotOptimize(out->Data());
        out->ReleaseRef();
    }
    if (data)
        data->ReleaseRef();
    Report(state, copied, n);
}

void BM_EncodeSendData(benchmark::State& state) { EncodeSendData(state, false); }
void BM_EncodeSendDataShared(benchmark::State& state) { EncodeSendData(state, true); }

// A received send-data PDU: its data is a window onto the received bytes.
void BM_DecodeSendData(benchmark::State& state)
{
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    TAppBuffer* data = NewPayload(n);
    MCS_Domain_Pdu_SDin local;
    Fill(local);
    local.RefData(data, 0, n);
    data->ReleaseRef();
    TBuffer* encoded = local.EncodeX();
    TPduBuffer* received = TPduBuffer::New(encoded->Data(), encoded->Size());
    encoded->ReleaseRef();
    uint64_t copied = 0;
    for (auto _ : state) {
        MCS_Domain_Pdu* pdu = MCS_Domain_Pdu::Read(received);
        auto* sd = static_cast<MCS_Domain_Pdu_SDin*>(pdu);
        if (!sd || sd->GetData()->Size() != n) {
            state.SkipWithError("decode failed");
            delete pdu;
            break;
        }
        // Zero copies: the data starts right behind the PDU's header.
        if (sd->GetData()->Data() != received->Data() + sd->GetHeaderSize())
            copied += n;
        benchmark::DoNotOptimize(sd->GetData()->Data());
        delete pdu;
    }
    received->ReleaseRef();
    Report(state, copied, n);
}

BENCHMARK(BM_EncodeSendData)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_EncodeSendDataShared)->Arg(64)->Arg(4096)->Arg(65536);
BENCHMARK(BM_DecodeSendData)->Arg(64)->Arg(4096)->Arg(65536);

} // namespace

BENCHMARK_MAIN();

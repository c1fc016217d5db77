// Throughput of the Hessian codec on the data path: encoding a "SendMoreData"
// call of one 262144-byte block and decoding a "ReceiveMore" reply of one
// block, beside memcpy of the same bytes in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "hessian_serialize.h"
#include "stub_support.h"

namespace {

const std::size_t kBlockSize = 262144;

std::string makeBlock() {
    std::string block(kBlockSize, '\0');
    for (std::size_t i = 0; i < kBlockSize; ++i) block[i] = static_cast<char>(i * 131 + 7);
    return block;
}

void BM_MemcpyBaseline(benchmark::State& state) {
    const std::string block = makeBlock();
    std::vector<char> target(kBlockSize);
    for (auto _ : state) {
        std::memcpy(target.data(), block.data(), kBlockSize);
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockSize);
}
BENCHMARK(BM_MemcpyBaseline);

// As the stub builds it: sizes summed, buffer reserved once, then written.
void BM_EncodeSendMoreData(benchmark::State& state) {
    const std::string block = makeBlock();
    for (auto _ : state) {
        std::string request = hessiancln::stub_detail::buildCall("SendMoreData", hessiancln::stub_detail::Binary{block});
        benchmark::DoNotOptimize(request.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockSize);
}
BENCHMARK(BM_EncodeSendMoreData);

// As the stub decodes it: reply start, binary value, reply end.
void BM_DecodeReceiveMoreReply(benchmark::State& state) {
    std::string reply;
    hessianser::write_reply_start(reply);
    hessianser::write_binary(makeBlock(), reply);
    hessianser::write_reply_end(reply);
    for (auto _ : state) {
        std::string data = hessiancln::stub_detail::decodeResult<std::string>(reply, hessianser::read_binary);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlockSize);
}
BENCHMARK(BM_DecodeReceiveMoreReply);

}  // namespace

BENCHMARK_MAIN();

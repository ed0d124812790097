// Push decoding throughput: frame text → messages → events → state, for a large
// ORDERS snapshot (whole and cut into WebSocket messages) and a stream of small
// QUOTE frames.
#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include <string>
#include <vector>

#include "dxtrade/reassembly.hpp"
#include "dxtrade/types.hpp"
#include "state.hpp"

namespace dx = zelkora::dxtrade;

namespace {

std::string prefixed(const std::string& json) { return fmt::format("{}|{}", dx::utf16_length(json), json); }

std::string orders_message(int count) {
    std::string body = "[";
    for (int i = 0; i < count; ++i) {
        if (i) body += ',';
        body += fmt::format(
            R"({{"account":"D1","orderId":{0},"orderCode":"OC{0}","version":3,"clientOrderId":"c-{0}",)"
            R"("actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING",)"
            R"("finalStatus":false,"side":"BUY","tif":"DAY","legs":[{{"instrument":"AAPL","positionEffect":"OPENING",)"
            R"("price":150.25,"legRatio":1,"quantity":100,"filledQuantity":0,"remainingQuantity":100,"averagePrice":0}}],)"
            R"("issueTime":"2024-03-11T14:30:{1:02}.000Z","transactionTime":"2024-03-11T14:30:{1:02}.000Z",)"
            R"("orderChainId":{0},"quantity":100,"limitPrice":150.25,"filledQuantity":0,"remainingQuantity":100}})",
            1000000 + i, i % 60);
    }
    body += "]";
    return prefixed(R"({"type":"ORDERS","accountId":"D1","body":)" + body + "}");
}

std::string quote_frame(int i) {
    return prefixed(fmt::format(
        R"({{"type":"QUOTE","body":[{{"symbol":"AAPL","bid":{:.2f},"ask":{:.2f},"markPrice":{:.2f},"date":{}}}]}})",
        150 + i % 100 * 0.01, 150.05 + i % 100 * 0.01, 150.02 + i % 100 * 0.01, 1710167400000LL + i));
}

void apply_frame(zelkora::AppState& state, dx::AtmosphereFrame frame) {
    for (auto& message : frame.messages) {
        for (auto& event : dx::into_broker_events(std::move(message))) state.apply(std::move(event));
    }
}

void account_state(zelkora::AppState& state) {
    apply_frame(state, dx::parse_atmosphere_frame(prefixed(
                           R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"D1","paperMoney":true},)"
                           R"("availableAccounts":[{"id":"D1","paperMoney":true}]}})")));
}

void BM_OrdersSnapshot(benchmark::State& bench) {
    const std::string frame = orders_message(static_cast<int>(bench.range(0)));
    for (auto _ : bench) {
        zelkora::AppState state;
        account_state(state);
        apply_frame(state, dx::parse_atmosphere_frame(frame));
        benchmark::DoNotOptimize(state.orders.size());
    }
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * frame.size()));
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_OrdersSnapshot)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_OrdersSnapshotSplit(benchmark::State& bench) {
    const std::string frame = orders_message(static_cast<int>(bench.range(0)));
    const std::size_t piece = 64 * 1024;
    for (auto _ : bench) {
        zelkora::AppState state;
        account_state(state);
        dx::FrameReassembler reassembler;
        for (std::size_t at = 0; at < frame.size(); at += piece) {
            apply_frame(state, reassembler.feed(std::string_view(frame).substr(at, piece)));
        }
        benchmark::DoNotOptimize(state.orders.size());
    }
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * frame.size()));
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * ((frame.size() + piece - 1) / piece)));
}
BENCHMARK(BM_OrdersSnapshotSplit)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_QuoteStream(benchmark::State& bench) {
    std::vector<std::string> frames;
    std::size_t bytes = 0;
    for (int i = 0; i < 1000; ++i) {
        frames.push_back(quote_frame(i));
        bytes += frames.back().size();
    }
    zelkora::AppState state;
    dx::FrameReassembler reassembler;
    for (auto _ : bench) {
        for (const auto& frame : frames) apply_frame(state, reassembler.feed(frame));
    }
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * bytes));
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * frames.size()));
}
BENCHMARK(BM_QuoteStream)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

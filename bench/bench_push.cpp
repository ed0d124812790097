// Push decoding throughput: frame text → messages → events → state, for a large
// ORDERS snapshot (whole and cut into WebSocket messages) and a stream of small
// QUOTE frames.
#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include <string>
#include <vector>

#include <dxtrade_wire/reassembly.hpp>
#include "dxtrade/mapping.hpp"
#include <zelkora/state.hpp>

namespace dx = zelkora::dxtrade;

namespace {

// Measures how fast pushed text becomes account state. The builders make JSON messages, and each
// gets a length prefix from this helper, counted by dx::utf16_length and followed by "|". The text
// then goes through parse_atmosphere_frame, or through a FrameReassembler when it comes in pieces
// or as a stream, and apply_frame turns the messages into events for an AppState. The snapshot and
// instrument benchmarks start each iteration with a new state and an ACCOUNTS push; the quote
// stream keeps one state throughout. Each benchmark checks that the data arrived, and otherwise
// marks its run as failed.
std::string prefixed(const std::string& json) { return fmt::format("{}|{}", dx::utf16_length(json), json); }

// Builds one ORDERS message of count orders with distinct ids, so that the state should end up
// with exactly count of them. Order i = 61 has orderId 1000061 and a time ending in second 01.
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
    // The prefix goes on last because it counts the finished JSON, envelope included.
    return prefixed(R"({"type":"ORDERS","accountId":"D1","body":)" + body + "}");
}

// Prices repeat every 100 frames while the date moves on by one each time: i = 250 gives bid
// 150.50, ask 150.55, mark 150.52 and date 1710167400250.
std::string quote_frame(int i) {
    return prefixed(fmt::format(
        R"({{"type":"QUOTE","body":[{{"symbol":"AAPL","bid":{:.2f},"ask":{:.2f},"markPrice":{:.2f},"date":{}}}]}})",
        150 + i % 100 * 0.01, 150.05 + i % 100 * 0.01, 150.02 + i % 100 * 0.01, 1710167400000LL + i));
}

std::string instruments_message(int count) {
    std::string body = "[";
    for (int i = 0; i < count; ++i) {
        if (i) body += ',';
        body += fmt::format(
            R"({{"id":{0},"symbol":"S{0}","description":"Stock {0}","type":"STOCK","currency":"USD",)"
            R"("precision":2,"lotSize":1,"open":true,"additionalFields":{{"EASY_TO_BORROW":"true"}}}})",
            100000 + i);
    }
    body += "]";
    return prefixed(R"({"type":"INSTRUMENTS","body":)" + body + "}");
}

// Takes the frame by value so that its messages can be moved into the conversion and the events
// into the state. One message may give several events; they are applied in the order they come.
void apply_frame(zelkora::AppState& state, dx::AtmosphereFrame frame) {
    for (auto& message : frame.messages) {
        for (auto& event : dx::into_broker_events(std::move(message))) state.apply(std::move(event));
    }
}

// Sets up D1 as the current account, the same id the ORDERS messages carry. The benchmarks that
// call it do so before applying their own frame.
void account_state(zelkora::AppState& state) {
    apply_frame(state, dx::parse_atmosphere_frame(prefixed(
                           R"({"type":"ACCOUNTS","body":{"currentAccount":{"id":"D1","paperMoney":true},)"
                           R"("availableAccounts":[{"id":"D1","paperMoney":true}]}})")));
}

// A run whose state does not end up with every order measured a decoder that
// dropped them; its figure would be meaningless, so the run is marked failed.
bool check_orders(benchmark::State& bench, const zelkora::AppState& state, std::size_t wanted) {
    if (state.orders.size() == wanted) return true;
    // Static, so the text behind the pointer given to SkipWithError outlives this call.
    static std::string message;
    message = fmt::format("state holds {} orders, expected {}", state.orders.size(), wanted);
    bench.SkipWithError(message.c_str());
    return false;
}

void BM_OrdersSnapshot(benchmark::State& bench) {
    const auto count = static_cast<std::size_t>(bench.range(0));
    const std::string frame = orders_message(static_cast<int>(count));
    for (auto _ : bench) {
        // A new state per iteration makes every order a new one; with a kept state, later
        // iterations would measure updates of known orders. Setting up the state is part of the
        // measured time.
        zelkora::AppState state;
        account_state(state);
        apply_frame(state, dx::parse_atmosphere_frame(frame));
        benchmark::DoNotOptimize(state.orders.size());
        if (!check_orders(bench, state, count)) break;
    }
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * frame.size()));
    bench.SetItemsProcessed(bench.iterations());
    bench.counters["frame_bytes"] = static_cast<double>(frame.size());
    bench.counters["frames_per_iter"] = 1;
}
BENCHMARK(BM_OrdersSnapshot)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_OrdersSnapshotSplit(benchmark::State& bench) {
    const auto count = static_cast<std::size_t>(bench.range(0));
    const std::string frame = orders_message(static_cast<int>(count));
    const std::size_t piece = 64 * 1024;
    // Rounds up so that a short last piece counts too: 200,000 bytes make (200000 + 65535) / 65536
    // = 4 pieces.
    const std::size_t pieces = (frame.size() + piece - 1) / piece;
    for (auto _ : bench) {
        zelkora::AppState state;
        account_state(state);
        dx::FrameReassembler reassembler;
        // Cuts at fixed byte offsets, wherever they fall in the JSON. substr shortens the last
        // piece to what is left, and whatever a piece completes is applied before the next one is
        // fed.
        for (std::size_t at = 0; at < frame.size(); at += piece) {
            apply_frame(state, reassembler.feed(std::string_view(frame).substr(at, piece)));
        }
        benchmark::DoNotOptimize(state.orders.size());
        if (!check_orders(bench, state, count)) break;
        // The whole frame has been fed by now, so leftover text means the reassembler did not take
        // the message as complete.
        if (!reassembler.pending().empty()) {
            bench.SkipWithError("text left pending after the last piece");
            break;
        }
    }
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * frame.size()));
    // An item here is one piece, not one snapshot, so the item rate is not comparable with
    // BM_OrdersSnapshot; the byte rate is.
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * pieces));
    bench.counters["frame_bytes"] = static_cast<double>(frame.size());
    bench.counters["frames_per_iter"] = static_cast<double>(pieces);
}
BENCHMARK(BM_OrdersSnapshotSplit)->Arg(10000)->Unit(benchmark::kMillisecond);

// One INSTRUMENTS push of n distinct symbols: each one is looked up among those
// already known, so the work must grow with n, not n².
void BM_InstrumentsPush(benchmark::State& bench) {
    const auto count = static_cast<std::size_t>(bench.range(0));
    const std::string frame = instruments_message(static_cast<int>(count));
    for (auto _ : bench) {
        zelkora::AppState state;
        account_state(state);
        apply_frame(state, dx::parse_atmosphere_frame(frame));
        benchmark::DoNotOptimize(state.instruments.size());
        // The count shows that none was lost or doubled, and the last symbol, S199999 for 100,000
        // instruments, that the end of the push is also the end of the list. back() needs a
        // non-empty list, so the argument must stay above zero.
        if (state.instruments.size() != count || state.instruments.back().symbol != fmt::format("S{}", 100000 + count - 1)) {
            bench.SkipWithError("the state does not hold every pushed instrument in push order");
            break;
        }
    }
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * frame.size()));
    bench.SetItemsProcessed(bench.iterations());
    bench.counters["frame_bytes"] = static_cast<double>(frame.size());
    bench.counters["frames_per_iter"] = 1;
}
BENCHMARK(BM_InstrumentsPush)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_QuoteStream(benchmark::State& bench) {
    std::vector<std::string> frames;
    std::size_t bytes = 0;
    for (int i = 0; i < 1000; ++i) {
        frames.push_back(quote_frame(i));
        bytes += frames.back().size();
    }
    zelkora::AppState state;
    dx::FrameReassembler reassembler;
    // The samples must reach the state, or the loop below measures the
    // decoder throwing them away.
    apply_frame(state, reassembler.feed(frames.back()));
    const auto stored = state.quotes.find("AAPL");
    // The frame fed was the last one, i = 999, so its date must be the stored time. Checking the
    // bid as well shows that the prices were read, not just the symbol.
    if (stored == state.quotes.end() || stored->second.time != 1710167400000LL + 999 || !stored->second.bid) {
        bench.SkipWithError("sample QUOTE frame did not reach the state");
        return;
    }
    // One iteration is the whole run of 1,000 frames, so the reported time is per thousand and the
    // item rate per frame. State and reassembler carry over between iterations.
    for (auto _ : bench) {
        for (const auto& frame : frames) apply_frame(state, reassembler.feed(frame));
    }
    bench.SetBytesProcessed(static_cast<int64_t>(bench.iterations() * bytes));
    bench.SetItemsProcessed(static_cast<int64_t>(bench.iterations() * frames.size()));
    bench.counters["frames_per_iter"] = static_cast<double>(frames.size());
}
BENCHMARK(BM_QuoteStream)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Reading a Flex statement: a 10,000-trade statement (the size a year of active
// trading gives) parsed into fills, New York times to UTC included.
#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include <sys/resource.h>

#include <string>

#include "ibkr/flex/statement.hpp"

namespace {

// Times the Flex parser on statements made up in memory and records the process's peak memory for
// two large ones. The rows vary with their index: i = 29 gives a sale dated 20240202;090029, and
// days stop at 28 so that the date exists in every month. The speed benchmark builds its text
// once, before timing; the two large ones build theirs inside the loop and run a single pass. The
// row benchmarks compare the number of fills with the number of trades, while the markup one
// succeeds when the parser returns an error.
std::string statement(int trades) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FlexQueryResponse queryName=\"bench\" type=\"AF\">\n"
                      "<FlexStatements count=\"1\">\n<FlexStatement accountId=\"U1234567\" fromDate=\"20240101\" "
                      "toDate=\"20241231\" period=\"Custom\" whenGenerated=\"20250102;010203\">\n<Trades>\n";
    for (int i = 0; i < trades; ++i) {
        const bool sell = i % 2 == 1;
        const int day = 1 + i % 28;
        const int month = 1 + (i / 28) % 12;
        // Times run from 09:00:00 to 14:59:59 and start over after 21,600 trades; i = 3700 gives
        // 10:01:40.
        const int seconds = i % (6 * 3600);
        xml += fmt::format(
            "<Trade accountId=\"U1234567\" currency=\"USD\" assetCategory=\"STK\" symbol=\"SYM{}\" "
            "description=\"SYMBOL {} INC\" conid=\"{}\" dateTime=\"2024{:02}{:02};{:02}{:02}{:02}\" "
            "tradeDate=\"2024{:02}{:02}\" quantity=\"{}\" tradePrice=\"{}.{:02}\" proceeds=\"-1000\" "
            "ibCommission=\"-1.005\" ibCommissionCurrency=\"USD\" netCash=\"-1001.005\" fifoPnlRealized=\"{}\" "
            "buySell=\"{}\" ibExecID=\"0000e0d5.{:08x}.01.01\" ibOrderID=\"{}\" exchange=\"NASDAQ\" "
            "orderType=\"LMT\" levelOfDetail=\"EXECUTION\"/>\n",
            i % 50, i % 50, 265598 + i % 50, month, day, 9 + seconds / 3600, (seconds / 60) % 60, seconds % 60,
            month, day, sell ? "-10" : "10", 10 + i % 90, i % 100, sell ? "2.5" : "0", sell ? "SELL" : "BUY", i,
            100000 + i);
    }
    xml += "</Trades>\n</FlexStatement>\n</FlexStatements>\n</FlexQueryResponse>\n";
    return xml;
}

void BM_FlexStatement10kTrades(benchmark::State& state) {
    const std::string xml = statement(10000);
    for (auto _ : state) {
        auto parsed = zelkora::ibkr::flex::parse_flex_statement(xml);
        // A parser that gave up early would look fast, so a short result marks the run as failed.
        // SkipWithError does not leave the loop by itself, hence the break.
        if (!parsed || parsed->fills.size() != 10000) {
            state.SkipWithError("the statement did not parse");
            break;
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_FlexStatement10kTrades)->Unit(benchmark::kMillisecond);

// Peak resident memory of the process so far, in MiB.
double peak_rss_mib() {
    // Linux gives ru_maxrss in KiB, hence the division by 1024. It is a high-water mark that
    // freeing memory does not lower.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A 63 MiB statement: of rows (about 110,000 trades), read in full, and of
// little but markup (16.5 million empty elements), refused before it is read.
// The counter is the process's peak memory, the statement's text included
// (target: 300 MB for either).
std::string markup_statement(std::size_t bytes) {
    std::string xml = "<FlexQueryResponse><FlexStatements><FlexStatement accountId=\"U1\"><Trades>";
    // The loop overshoots by at most 3 bytes and the closing tags take 62, so 128 spare bytes keep
    // the text in one allocation. Growing the string would hold the old and new buffers at once
    // and raise the peak being measured.
    xml.reserve(bytes + 128);
    while (xml.size() < bytes) xml += "<a/>";
    xml += "</Trades></FlexStatement></FlexStatements></FlexQueryResponse>";
    return xml;
}

constexpr std::size_t k63MiB = std::size_t{63} << 20;

void BM_FlexStatement63MiBOfMarkup(benchmark::State& state) {
    for (auto _ : state) {
        auto parsed = zelkora::ibkr::flex::parse_flex_statement(markup_statement(k63MiB));
        // The check is the reverse of the other benchmarks: a parsed result is the failure here.
        if (parsed) {
            state.SkipWithError("a statement of empty elements was read");
            break;
        }
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_FlexStatement63MiBOfMarkup)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_FlexStatement63MiBOfRows(benchmark::State& state) {
    for (auto _ : state) {
        std::string xml = statement(110000);
        // Taken before the move below, after which xml no longer has a size to rely on. The move
        // spares the benchmark a second copy of the text, which would count towards the peak.
        const std::size_t size = xml.size();
        auto parsed = zelkora::ibkr::flex::parse_flex_statement(std::move(xml));
        if (!parsed || parsed->fills.size() != 110000) {
            state.SkipWithError("the statement did not parse");
            break;
        }
        state.counters["statement_MiB"] = static_cast<double>(size) / (1024.0 * 1024.0);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_FlexStatement63MiBOfRows)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

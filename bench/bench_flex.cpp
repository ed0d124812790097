// Reading a Flex statement: a 10,000-trade statement (the size a year of active
// trading gives) parsed into fills, New York times to UTC included.
#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include <string>

#include "ibkr/flex/statement.hpp"

namespace {

std::string statement(int trades) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FlexQueryResponse queryName=\"bench\" type=\"AF\">\n"
                      "<FlexStatements count=\"1\">\n<FlexStatement accountId=\"U1234567\" fromDate=\"20240101\" "
                      "toDate=\"20241231\" period=\"Custom\" whenGenerated=\"20250102;010203\">\n<Trades>\n";
    for (int i = 0; i < trades; ++i) {
        const bool sell = i % 2 == 1;
        const int day = 1 + i % 28;
        const int month = 1 + (i / 28) % 12;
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
        if (!parsed || parsed->fills.size() != 10000) {
            state.SkipWithError("the statement did not parse");
            break;
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * xml.size()));
}
BENCHMARK(BM_FlexStatement10kTrades)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

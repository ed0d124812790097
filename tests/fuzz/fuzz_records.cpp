// Record readers over arbitrary JSON: every record type, lists, and writing
// back what was read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include <zelkora/records_json.hpp>

namespace json = zelkora::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    const auto& value = *parsed;
    if (auto order = json::read<zelkora::Order>(value)) {
        (void)json::write_order(*order);
        (void)json::write_orders_pretty({*order});
    }
    (void)json::read<zelkora::OrderLeg>(value);
    (void)json::read<zelkora::Position>(value);
    (void)json::read<zelkora::PositionKey>(value);
    (void)json::read<zelkora::Instrument>(value);
    (void)json::read<zelkora::AccountMetrics>(value);
    (void)json::read_list<zelkora::Order>(value);
    (void)json::read_list<zelkora::Position>(value);
    (void)json::nan_as_none(value);
    (void)json::string_or_number(value);
    (void)json::dump_compact(value);
    return 0;
}

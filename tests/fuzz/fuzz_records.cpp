// Record readers over arbitrary JSON: every record type, lists, and writing
// back what was read.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <zelkora/records_json.hpp>

#include "json_record.hpp"
#include "record_tables.hpp"

namespace json = zelkora::json;

namespace {

// Reading straight from the text gives what reading the document gives.
template <class X>
void read_alike(std::string_view text) {
    // Text that is not JSON becomes an empty error here, giving both branches one type. The error
    // strings are not compared below, only whether a value came out and which.
    auto parsed = json::parse(text);
    auto document = parsed ? json::read_value<X>(*parsed) : std::unexpected(std::string());
    auto straight = json::read_text<X>(text);
    // A trap ends the process, which the fuzzer keeps as a crash with this input. One reader
    // accepting what the other refuses is enough to trigger it.
    if (document.has_value() != straight.has_value()) __builtin_trap();
    if (document && !(*document == *straight)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    read_alike<std::vector<zelkora::Order>>(text);
    read_alike<zelkora::Position>(text);
    read_alike<zelkora::Instrument>(text);
    auto parsed = json::parse(text);
    // Text that fails to parse has still been through both readers in read_alike above.
    if (!parsed) return 0;
    const auto& value = *parsed;
    // Only an order that was read can be written back. The written text is dropped, so a crash or
    // an exception is what this part can show.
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

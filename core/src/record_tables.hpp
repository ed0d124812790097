/*
 * Ties the JSON keys of the domain records to their C++ members through specialisations of
 * RecordFields. Each specialisation gives a record's name and a span over a table built at compile
 * time, in which a row joins a member pointer, a key and, where needed, a reading rule and a flag.
 * Generic code can then read or write a record by going through its rows, with no code of its own
 * per type. A specialisation must be visible before code that uses RecordFields for its type, so
 * this header is included ahead of such uses.
 */
#pragma once
// The field tables of the domain records (orders, positions, instruments,
// account metrics): each record's keys are listed once, in declared order; the
// array-of-values shape and the Order writer follow the same order. Both the
// document reader and the text reader of json_record.hpp use them.

#include "json_record.hpp"

namespace zelkora::json {

// The rows for one leg of an order. The numeric rows, from price to averagePrice, carry
// Rule::NanAsNone; instrument and positionEffect go by the default rule.
template <>
struct RecordFields<OrderLeg> {
    static constexpr std::string_view name = "OrderLeg";
    static std::span<const FieldDesc<OrderLeg>> fields() {
        // The table is static because the returned span only points at it: a plain local array
        // would be gone once fields() returns. Its length is deduced, so a new row needs no count
        // changed. The key is a literal apart from the member pointer, so renaming a member leaves
        // the JSON key as it was, and a key paired with the wrong member of the same type would
        // still compile.
        static constexpr std::array table{
            make_field<&OrderLeg::instrument>("instrument"),
            make_field<&OrderLeg::positionEffect>("positionEffect"),
            make_field<&OrderLeg::price, Rule::NanAsNone>("price"),
            make_field<&OrderLeg::legRatio, Rule::NanAsNone>("legRatio"),
            make_field<&OrderLeg::quantity, Rule::NanAsNone>("quantity"),
            make_field<&OrderLeg::filledQuantity, Rule::NanAsNone>("filledQuantity"),
            make_field<&OrderLeg::remainingQuantity, Rule::NanAsNone>("remainingQuantity"),
            make_field<&OrderLeg::averagePrice, Rule::NanAsNone>("averagePrice"),
        };
        return table;
    }
};

// Besides reading, these rows decide what write_order puts out, and OrderCollector uses that text
// as its key for orders it cannot or may not know by id. Two such orders that differ just in a row
// marked false, such as createdTime, therefore count as the same record. Giving a row to the
// output, or taking one away, changes which orders are held to be repeats.
template <>
struct RecordFields<Order> {
    static constexpr std::string_view name = "Order";
    static std::span<const FieldDesc<Order>> fields() {
        // A row's place matters as well as its key: moving one changes the written order of keys
        // and the meaning of a record sent as a bare array of values. The two id rows, orderId and
        // orderChainId, take Rule::StringOrNumber, while orderCode and clientOrderId do not. The
        // keys tif and timeInForce are separate rows with separate members; neither stands in for
        // the other.
        static constexpr std::array table{
            make_field<&Order::account>("account"),
            make_field<&Order::orderId, Rule::StringOrNumber>("orderId"),
            make_field<&Order::orderCode>("orderCode"),
            make_field<&Order::version>("version"),
            make_field<&Order::clientOrderId>("clientOrderId"),
            make_field<&Order::actionCode>("actionCode"),
            make_field<&Order::legCount>("legCount"),
            make_field<&Order::type>("type"),
            make_field<&Order::instrument>("instrument"),
            make_field<&Order::status>("status"),
            make_field<&Order::finalStatus>("finalStatus"),
            make_field<&Order::side>("side"),
            make_field<&Order::tif>("tif"),
            make_field<&Order::legs>("legs"),
            make_field<&Order::issueTime>("issueTime"),
            make_field<&Order::transactionTime>("transactionTime"),
            make_field<&Order::orderChainId, Rule::StringOrNumber>("orderChainId"),
            make_field<&Order::quantity, Rule::NanAsNone>("quantity"),
            make_field<&Order::limitPrice, Rule::NanAsNone>("limitPrice"),
            make_field<&Order::averagePrice, Rule::NanAsNone>("averagePrice"),
            make_field<&Order::filledQuantity, Rule::NanAsNone>("filledQuantity"),
            make_field<&Order::remainingQuantity, Rule::NanAsNone>("remainingQuantity"),
            make_field<&Order::rejectReason>("rejectReason"),
            make_field<&Order::timeInForce>("timeInForce"),
            // Read only so the push decoder can fill gaps; the order output leaves them out.
            make_field<&Order::instruments, Rule::Plain, false>("instruments"),
            make_field<&Order::createdTime, Rule::Plain, false>("createdTime"),
            make_field<&Order::modifiedTime, Rule::Plain, false>("modifiedTime"),
            make_field<&Order::lastFillTime, Rule::Plain, false>("lastFillTime"),
        };
        return table;
    }
};

// The instrument's id takes Rule::StringOrNumber, as the id in the Instrument table does, while
// positionCode goes by the default rule.
template <>
struct RecordFields<PositionKey> {
    static constexpr std::string_view name = "PositionKey";
    static std::span<const FieldDesc<PositionKey>> fields() {
        static constexpr std::array table{
            make_field<&PositionKey::instrumentId, Rule::StringOrNumber>("instrumentId"),
            make_field<&PositionKey::positionCode>("positionCode"),
        };
        return table;
    }
};

// No row here names a rule, not even the numeric quantity, which carries Rule::NanAsNone in the
// order tables. Rows copied from one table to another therefore change how a value is read.
template <>
struct RecordFields<Position> {
    static constexpr std::string_view name = "Position";
    static std::span<const FieldDesc<Position>> fields() {
        static constexpr std::array table{
            make_field<&Position::uid>("uid"),
            make_field<&Position::accountId>("accountId"),
            make_field<&Position::positionKey>("positionKey"),
            make_field<&Position::quantity>("quantity"),
            make_field<&Position::cost>("cost"),
            make_field<&Position::costBasis>("costBasis"),
            make_field<&Position::openCost>("openCost"),
            make_field<&Position::marginRate>("marginRate"),
            make_field<&Position::time>("time"),
            make_field<&Position::modifiedTime>("modifiedTime"),
            make_field<&Position::userLogin>("userLogin"),
            make_field<&Position::takeProfit>("takeProfit"),
            make_field<&Position::stopLoss>("stopLoss"),
            make_field<&Position::symbol>("symbol"),
        };
        return table;
    }
};

// Only id departs from the default rule. write_instrument writes from this table too, so a row
// added here appears in the output as well as being read.
template <>
struct RecordFields<Instrument> {
    static constexpr std::string_view name = "Instrument";
    static std::span<const FieldDesc<Instrument>> fields() {
        static constexpr std::array table{
            make_field<&Instrument::id, Rule::StringOrNumber>("id"),
            make_field<&Instrument::symbol>("symbol"),
            make_field<&Instrument::description>("description"),
            make_field<&Instrument::type>("type"),
            make_field<&Instrument::subtype>("subtype"),
            make_field<&Instrument::currency>("currency"),
            make_field<&Instrument::currencyPrecision>("currencyPrecision"),
            make_field<&Instrument::precision>("precision"),
            make_field<&Instrument::pipsSize>("pipsSize"),
            make_field<&Instrument::quantityIncrement>("quantityIncrement"),
            make_field<&Instrument::quantityPrecision>("quantityPrecision"),
            make_field<&Instrument::priceIncrement>("priceIncrement"),
            make_field<&Instrument::lotSize>("lotSize"),
            make_field<&Instrument::multiplier>("multiplier"),
            make_field<&Instrument::open>("open"),
            make_field<&Instrument::tradingHours>("tradingHours"),
            make_field<&Instrument::additionalFields>("additionalFields"),
        };
        return table;
    }
};

// The rows share the default rule and set no output flag. write_metrics lists the metrics in this
// order.
template <>
struct RecordFields<AccountMetrics> {
    static constexpr std::string_view name = "AccountMetrics";
    static std::span<const FieldDesc<AccountMetrics>> fields() {
        static constexpr std::array table{
            make_field<&AccountMetrics::availableFunds>("availableFunds"),
            make_field<&AccountMetrics::openPl>("openPl"),
            make_field<&AccountMetrics::equity>("equity"),
            make_field<&AccountMetrics::initialMargin>("initialMargin"),
            make_field<&AccountMetrics::maintenanceMargin>("maintenanceMargin"),
            make_field<&AccountMetrics::netLiquidation>("netLiquidation"),
            make_field<&AccountMetrics::cashWithoutLoan>("cashWithoutLoan"),
            make_field<&AccountMetrics::stockBuyingPower>("stockBuyingPower"),
            make_field<&AccountMetrics::settledFunds>("settledFunds"),
            make_field<&AccountMetrics::dayClosedPl>("dayClosedPl"),
            make_field<&AccountMetrics::dayNetPl>("dayNetPl"),
            make_field<&AccountMetrics::dayOpenPl>("dayOpenPl"),
        };
        return table;
    }
};

}  // namespace zelkora::json

// The default bodies of the broker handle that connectors may keep.
#include <gtest/gtest.h>

#include <zelkora/broker.hpp>

using namespace zelkora;

namespace {

// Implements only what has no default, so every default body is exercised.
class MinimalHandle final : public BrokerHandle {
public:
    // The failing bodies share a text that differs from the one the short-locate test expects, so
    // a default that merely passed on one of these errors would be noticed there.
    Result<std::string> place_order(std::string_view, std::string_view, double, std::string_view,
                                    std::optional<double>, std::optional<double>, std::string_view,
                                    std::optional<std::string_view>, std::optional<std::string_view>) const override {
        return fail(Error::http("not here"));
    }
    Result<std::string> cancel_order(std::string_view, std::string_view) const override {
        return fail(Error::http("not here"));
    }
    Result<std::string> close_position(std::string_view, std::string_view) const override {
        return fail(Error::http("not here"));
    }
    Result<std::vector<SymbolSuggest>> search_symbol(std::string_view) const override { return {}; }
    Result<Instrument> get_instrument_info(std::string_view) const override { return Instrument{}; }
    Status switch_account(std::string_view) const override { return {}; }
    std::string broker_name() const override { return "minimal"; }
};

}  // namespace

// A connector that keeps these defaults looks like an account with no positions and no orders, not
// like one that failed.
TEST(BrokerHandleDefaults, SubscriptionsListsAndHistorySucceedQuietly) {
    const MinimalHandle handle;
    EXPECT_TRUE(handle.subscribe_quotes({"AAPL"}));
    EXPECT_TRUE(handle.subscribe_depth({"AAPL"}, {"MSFT"}));
    EXPECT_TRUE(handle.subscribe_timeandsale({}, {"X"}));
    auto positions = handle.get_positions();
    // The assertion has to stop the test here, because the next line dereferences the result and
    // an error holds no list.
    ASSERT_TRUE(positions);
    EXPECT_TRUE(positions->empty());
    auto orders = handle.get_orders();
    ASSERT_TRUE(orders);
    EXPECT_TRUE(orders->empty());
    EXPECT_TRUE(handle.request_order_history(0, 1'700'000'000'000));
    // There is no result to check: the call passes by returning, and an escaping exception would
    // fail the test.
    handle.disconnect();
}

TEST(BrokerHandleDefaults, ShortLocatesAreNotSupported) {
    const MinimalHandle handle;
    // All three calls are made before the first check, so a wrong answer from one does not keep
    // the others from running.
    const Status results[] = {
        handle.request_short_locate("GME", 100, "DEST"),
        handle.accept_short_locate("L1"),
        handle.decline_short_locate("L1"),
    };
    for (const auto& r : results) {
        // Stops at the first unexpected success, since error() may be read only from a failed
        // result.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), Error::Kind::HttpError);
        // The exact wording is pinned, so changing the default's message means changing this line
        // too.
        EXPECT_EQ(r.error().message(), "Short locate not supported");
    }
}

#pragma once
// The consumer's picture of the broker account, changed only by apply().

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zelkora/events.hpp>
#include <zelkora/records.hpp>

namespace zelkora {

class AppState {
public:
    AppState() = default;

    // Folds one event into the state. Never fails, never blocks.
    void apply(BrokerEvent event);

    std::optional<std::string> current_account_id() const;
    // True for an empty id and when no account is current.
    bool is_current_account(std::string_view account_id) const;
    // Whether user_settings holds "DEFAULT_ORDER_ROUTE_<current id> STOCK".
    bool has_user_route() const;
    // ZELKORA_DEBUG set to valid Unicode; read once per process.
    static bool debug_enabled();

    // The account's two lists the broker pushes whole.
    enum class AccountList { Positions, Orders };
    // The broker pushed that list for `account_id` (empty: the current
    // account) but it could not be read, for `reason`. The list then stands
    // for the account as an unread one, not as an empty one, until a readable
    // list replaces it.
    void mark_unreadable(AccountList list, std::string_view account_id, std::string reason);

    std::optional<Account> current_account;
    std::vector<Account> accounts;
    std::vector<Position> positions;
    std::vector<Order> orders;
    std::vector<Instrument> instruments;
    std::map<std::string, PriceQuote> quotes;
    std::string connection_status = "Disconnected";
    bool connected = false;
    std::vector<std::string> short_locate_destinations;
    std::vector<ShortLocateRequest> short_locates;
    std::optional<AccountMetrics> metrics;
    std::map<std::string, AccountMetrics> metrics_cache;
    std::map<std::string, TextMap> default_routes;
    TextMap user_settings;
    std::map<std::string, std::vector<Position>> pending_positions;
    std::map<std::string, std::vector<Order>> pending_orders;
    // Why the current account's positions or orders could not be read (see
    // mark_unreadable); absent while the list above is the broker's own.
    std::optional<std::string> positions_unreadable;
    std::optional<std::string> orders_unreadable;
    // The same for lists pushed before the account list named the current account.
    std::map<std::string, std::string> pending_positions_unreadable;
    std::map<std::string, std::string> pending_orders_unreadable;

private:
    // Where the instrument of each symbol sits in `instruments`, so that a push
    // of n instruments costs n look-ups rather than n scans of the list. It
    // follows `instruments` as apply() changes it; a list changed from outside
    // is re-read when its length differs or a position no longer holds the
    // symbol it was recorded for.
    struct InstrumentIndex {
        std::unordered_map<std::string, std::size_t> by_symbol;
        std::optional<std::size_t> without_symbol;  // the first instrument with no symbol
        std::size_t covered = 0;                    // instruments.size() when last brought up to date
    };
    void merge_instrument(Instrument instrument);
    std::optional<std::size_t> indexed_instrument(const std::optional<std::string>& symbol);
    void reindex_instruments();
    InstrumentIndex instrument_index_;
};

}  // namespace zelkora

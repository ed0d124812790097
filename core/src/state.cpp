/*
 * Folds broker events into one picture of the account in use: its orders, positions and metrics,
 * along with instruments, quotes, locates, routes and settings. apply() picks a branch by event
 * type and moves the payload into the matching member. Orders and positions that name an account
 * before a current one is known are parked under that account's id; the next AccountsUpdate takes
 * up those of its current account and drops the rest. Metrics are cached per account, so changing
 * accounts can bring back the last figures. For orders and for positions, a list and an
 * "unreadable" reason replace each other, so whichever came last stands.
 */
#include <zelkora/state.hpp>

#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "debug_render.hpp"
#include "debug_switch.hpp"
#include "diagnostics.hpp"

namespace zelkora {

namespace {

const char* bool_text(bool value) { return value ? "true" : "false"; }

// A position without a symbol takes the symbol of the instrument its key names.
void fill_missing_symbols(std::vector<Position>& positions, const std::vector<Instrument>& instruments) {
    // The first instrument with the wanted id ends the search, even if it has no symbol itself;
    // the position then stays without one. A position that already has a symbol, or whose key
    // names no instrument, is left alone.
    for (auto& position : positions) {
        if (position.symbol || !position.positionKey || !position.positionKey->instrumentId) continue;
        const auto& wanted = *position.positionKey->instrumentId;
        for (const auto& instrument : instruments) {
            if (instrument.id && *instrument.id == wanted) {
                position.symbol = instrument.symbol;
                break;
            }
        }
    }
}

}  // namespace

bool AppState::debug_enabled() {
    // The namespace must be spelled out: a bare debug_enabled() here would find this member first
    // and call itself without end.
    return zelkora::debug_enabled();
}

// Returns a copy of the id, so apply() can still compare with the old account after
// current_account has been replaced.
std::optional<std::string> AppState::current_account_id() const {
    if (!current_account) return std::nullopt;
    return current_account->id;
}

// Answers true for an empty id (the push names no account, so it is taken as the current one's)
// and for any id while no account is known. Orders and positions must therefore test for a missing
// current account first, or a list of some other account would be stored as the current one's.
bool AppState::is_current_account(std::string_view account_id) const {
    if (account_id.empty() || !current_account) return true;
    return account_id == current_account->id;
}

// Tells only whether the setting exists; its value is not looked at. For an account with id "X1"
// the key is "DEFAULT_ORDER_ROUTE_X1 STOCK", and the lookup is exact, space and case included.
bool AppState::has_user_route() const {
    if (!current_account) return false;
    return user_settings.contains(fmt::format("DEFAULT_ORDER_ROUTE_{} STOCK", current_account->id));
}

// An instrument with a known symbol (two absent symbols are equal) replaces the
// first one in place; a new symbol is appended.
void AppState::merge_instrument(Instrument instrument) {
    // Replacing at the found place leaves size and symbol as they were, so the index needs no
    // update on this path.
    if (const auto at = indexed_instrument(instrument.symbol)) {
        instruments[*at] = std::move(instrument);
        return;
    }
    // The new place is the size before the push, and the symbol goes into the index before the
    // instrument is moved away. With 3 instruments held, the new one gets index 3 and covered
    // becomes 4.
    const std::size_t at = instruments.size();
    if (instrument.symbol) {
        instrument_index_.by_symbol.emplace(*instrument.symbol, at);
    } else {
        instrument_index_.without_symbol = at;
    }
    instruments.push_back(std::move(instrument));
    // Keeps the index in step with the list. Without this the next lookup would see a different
    // size and rebuild the whole index, once for each new instrument of a long push.
    instrument_index_.covered = instruments.size();
}

// Finds the place of a symbol, or of the first instrument without one when the symbol is absent.
// The index is checked against the list rather than believed: a changed size rebuilds it before
// the lookup. A miss is accepted as it is, which keeps adding new symbols cheap.
std::optional<std::size_t> AppState::indexed_instrument(const std::optional<std::string>& symbol) {
    if (instrument_index_.covered != instruments.size()) reindex_instruments();
    const auto lookup = [&]() -> std::optional<std::size_t> {
        if (!symbol) return instrument_index_.without_symbol;
        const auto it = instrument_index_.by_symbol.find(*symbol);
        if (it == instrument_index_.by_symbol.end()) return std::nullopt;
        return it->second;
    };
    auto at = lookup();
    // A hit can be out of date if the list was altered while its size stayed the same. The slot
    // must exist and still hold the wanted symbol, otherwise the index is rebuilt and asked once
    // more.
    if (at && (*at >= instruments.size() || instruments[*at].symbol != symbol)) {
        reindex_instruments();
        at = lookup();
    }
    return at;
}

// Builds the new index aside and swaps it in whole at the end, so entries for instruments that are
// gone cannot linger. For equal symbols the lowest place wins, the same one a scan from the front
// would find.
void AppState::reindex_instruments() {
    InstrumentIndex index;
    index.by_symbol.reserve(instruments.size());
    for (std::size_t i = 0; i < instruments.size(); ++i) {
        const auto& symbol = instruments[i].symbol;
        if (symbol) {
            index.by_symbol.emplace(*symbol, i);  // the first of equal symbols stays
        } else if (!index.without_symbol) {
            index.without_symbol = i;
        }
    }
    index.covered = instruments.size();
    instrument_index_ = std::move(index);
}

// Records why a list could not be read, in place of the list. A push for an account other than the
// current one is only logged.
void AppState::mark_unreadable(AccountList list, std::string_view account_id, std::string reason) {
    const bool is_positions = list == AccountList::Positions;
    diagnostics::debug("[state] {} unreadable: accountId={} reason={}\n", is_positions ? "POSITIONS" : "ORDERS",
               debug::quoted(std::string(account_id)), reason);
    // Routed as a readable list would be: buffered until the account list
    // names the current account, else for the current account only.
    if (!current_account && !account_id.empty()) {
        const std::string id(account_id);
        if (is_positions) {
            // An id has either a parked list or a parked reason, not both. AccountsUpdate applies
            // the reasons after the lists, so a leftover from an earlier push would otherwise
            // overrule a newer one.
            pending_positions.erase(id);
            pending_positions_unreadable.insert_or_assign(id, std::move(reason));
        } else {
            pending_orders.erase(id);
            pending_orders_unreadable.insert_or_assign(id, std::move(reason));
        }
    } else if (is_current_account(account_id)) {
        if (is_positions) {
            // The rows go when the reason is set, so old positions are not taken for the present
            // ones.
            positions.clear();
            positions_unreadable = std::move(reason);
        } else {
            orders.clear();
            orders_unreadable = std::move(reason);
        }
    }
}

// The event is taken by value so that the branches can move lists and maps out of it instead of
// copying them.
void AppState::apply(BrokerEvent event) {
    std::visit(
        [this](auto&& ev) {
            using E = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<E, events::AccountsUpdate>) {
                // Must be read before current_account is overwritten below, since the comparison
                // decides whether the old lists may stay.
                const auto old_id = current_account_id();
                std::optional<std::string> new_id;
                if (ev.current) new_id = ev.current->id;
                diagnostics::debug("[state] ACCOUNTS: old_current={} new_current={} available={}\n", debug::opt_text(old_id),
                           debug::opt_text(new_id), ev.available.size());
                // An update that names the same account again keeps its metrics, orders and
                // positions. Going from no account to a first one counts as a change too, as does
                // losing the current account.
                if (old_id != new_id) {
                    metrics.reset();
                    if (new_id) {
                        if (auto it = metrics_cache.find(*new_id); it != metrics_cache.end()) metrics = it->second;
                    }
                    positions.clear();
                    orders.clear();
                    positions_unreadable.reset();
                    orders_unreadable.reset();
                    diagnostics::debug("[state] Account changed \u2014 metrics_cached={}\n", bool_text(metrics.has_value()));
                }
                current_account = std::move(ev.current);
                accounts = std::move(ev.available);
                if (current_account) {
                    const std::string id = current_account->id;
                    // Extracting the node takes the list out of the buffer, so it can be moved on
                    // without a copy. Symbols are filled in here rather than when the list was
                    // parked, so instruments that arrived in between are used as well.
                    if (auto node = pending_positions.extract(id)) {
                        auto list = std::move(node.mapped());
                        fill_missing_symbols(list, instruments);
                        diagnostics::debug("[state] Applying {} buffered positions for account {}\n", list.size(), id);
                        positions = std::move(list);
                        positions_unreadable.reset();
                    }
                    if (auto node = pending_orders.extract(id)) {
                        auto list = std::move(node.mapped());
                        diagnostics::debug("[state] Applying {} buffered orders for account {}\n", list.size(), id);
                        orders = std::move(list);
                        orders_unreadable.reset();
                    }
                    // Runs after the parked lists; the two buffers do not hold the same id at
                    // once, because each push erases its counterpart.
                    if (auto node = pending_positions_unreadable.extract(id)) {
                        positions.clear();
                        positions_unreadable = std::move(node.mapped());
                    }
                    if (auto node = pending_orders_unreadable.extract(id)) {
                        orders.clear();
                        orders_unreadable = std::move(node.mapped());
                    }
                }
                // Whatever is left belongs to accounts that are not current, or no account is
                // current at all. Either way it is dropped rather than kept for a later switch.
                pending_positions.clear();
                pending_orders.clear();
                pending_positions_unreadable.clear();
                pending_orders_unreadable.clear();
            } else if constexpr (std::is_same_v<E, events::AccountSwitched>) {
                const auto old_id = current_account_id();
                diagnostics::debug("[state] ACCOUNT_SWITCHED: old={} new={}\n", debug::opt_text(old_id), ev.account_id);
                // Points into accounts, which stays untouched until the account has been copied
                // out below.
                const Account* found = nullptr;
                for (const auto& account : accounts) {
                    if (account.id == ev.account_id) {
                        found = &account;
                        break;
                    }
                }
                // A switch to an account that is not in the list changes nothing: the former
                // account stays current with all its data.
                if (!found) {
                    diagnostics::debug("[state] ACCOUNT_SWITCHED: account {} not found in accounts list\n", ev.account_id);
                    return;
                }
                const bool same = old_id && *old_id == ev.account_id;
                current_account = *found;
                // Done for a switch to the same account too: the metrics then come from the cache
                // again, or are empty if nothing was cached for that id.
                metrics.reset();
                if (auto it = metrics_cache.find(ev.account_id); it != metrics_cache.end()) metrics = it->second;
                // Lists of another account must not show under the new one; until its own
                // snapshots arrive, they are empty. Switching to the account already in use keeps
                // them.
                if (!same) {
                    positions.clear();
                    orders.clear();
                    positions_unreadable.reset();
                    orders_unreadable.reset();
                }
                diagnostics::debug("[state] Switched to account {}, same={}, metrics_cached={}\n", ev.account_id,
                           bool_text(same), bool_text(metrics.has_value()));
            } else if constexpr (std::is_same_v<E, events::MetricsUpdate>) {
                const bool matches = is_current_account(ev.account_id);
                diagnostics::debug("[state] ACCOUNT_METRICS accountId={} current={} matches={}\n", debug::quoted(ev.account_id),
                           debug::opt_text(current_account_id()), bool_text(matches));
                // Figures of accounts not in use are cached as well, ready for a later switch. An
                // update without an account id has no key to be cached under. The copy has to be
                // made before the move further down.
                if (!ev.account_id.empty()) metrics_cache.insert_or_assign(ev.account_id, ev.metrics);
                if (matches) {
                    diagnostics::debug("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}\n",
                               debug::opt_number(ev.metrics.equity), debug::opt_number(ev.metrics.stockBuyingPower),
                               debug::opt_number(ev.metrics.openPl), debug::opt_number(ev.metrics.dayClosedPl));
                    metrics = std::move(ev.metrics);
                }
            } else if constexpr (std::is_same_v<E, events::OrdersSnapshot>) {
                // Parks the newest list for each account until one becomes current. A snapshot is
                // a whole list, so it replaces an earlier parked one instead of being merged with
                // it.
                if (!current_account && !ev.account_id.empty()) {
                    pending_orders_unreadable.erase(ev.account_id);
                    pending_orders.insert_or_assign(ev.account_id, std::move(ev.orders));
                } else if (is_current_account(ev.account_id)) {
                    orders = std::move(ev.orders);
                    orders_unreadable.reset();
                }
            } else if constexpr (std::is_same_v<E, events::PositionsSnapshot>) {
                if (!current_account && !ev.account_id.empty()) {
                    pending_positions_unreadable.erase(ev.account_id);
                    pending_positions.insert_or_assign(ev.account_id, std::move(ev.positions));
                } else if (is_current_account(ev.account_id)) {
                    // Uses the instruments known at this moment; an InstrumentsUpdate that comes
                    // later does not go back over stored positions.
                    fill_missing_symbols(ev.positions, instruments);
                    positions = std::move(ev.positions);
                    positions_unreadable.reset();
                }
            } else if constexpr (std::is_same_v<E, events::InstrumentsUpdate>) {
                for (auto& instrument : ev.instruments) {
                    // A push may list the whole instrument universe: rendered only for the log.
                    if (debug_enabled()) {
                        diagnostics::debug("[state] INSTRUMENT sym={} additionalFields={}\n",
                                   debug::opt_text(instrument.symbol), debug::opt_text_map(instrument.additionalFields));
                    }
                    // Comes after the log line, which still needs the instrument that is moved
                    // away here.
                    merge_instrument(std::move(instrument));
                }
            } else if constexpr (std::is_same_v<E, events::PriceUpdate>) {
                const auto& q = ev.quote;
                // Quotes stream by the thousand: their numbers are rendered only for the log.
                if (debug_enabled()) {
                    diagnostics::debug("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}\n", q.symbol,
                               debug::opt_number(q.bid), debug::opt_number(q.ask), debug::opt_number(q.last));
                }
                // Quotes may be partial, so only the fields that are present overwrite the stored
                // ones. With bid 10.00 and ask 10.02 stored, an update with just last 10.01 leaves
                // all three known.
                auto [it, inserted] = quotes.try_emplace(q.symbol);
                auto& stored = it->second;
                if (inserted) stored.symbol = q.symbol;
                if (q.bid) stored.bid = q.bid;
                if (q.ask) stored.ask = q.ask;
                if (q.last) stored.last = q.last;
                if (q.time) stored.time = q.time;
                if (q.volume) stored.volume = q.volume;
            } else if constexpr (std::is_same_v<E, events::ShortLocateDestinations>) {
                diagnostics::debug("[state] SHORT_LOCATE_DESTINATIONS: {}\n", debug::text_list(ev.destinations));
                short_locate_destinations = std::move(ev.destinations);
            } else if constexpr (std::is_same_v<E, events::ShortLocateUpdate>) {
                auto& request = ev.request;
                diagnostics::debug("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}\n", request.id, request.symbol,
                           to_string(request.status));
                bool replaced = false;
                // A known request is replaced where it stands, so the list keeps the order in
                // which requests first appeared.
                for (auto& known : short_locates) {
                    if (known.id == request.id) {
                        known = std::move(request);
                        replaced = true;
                        break;
                    }
                }
                if (!replaced) short_locates.push_back(std::move(request));
            } else if constexpr (std::is_same_v<E, events::OrderRejected>) {
                diagnostics::debug("[state] ORDER_REJECTION: code={} symbol={} reason={}\n", ev.order_code, ev.symbol,
                           ev.reason);
                // There is no early exit: one rejection can mark several orders.
                for (auto& order : orders) {
                    bool match = false;
                    if (!ev.order_code.empty()) {
                        // The trade log names an order by its code, sometimes by its id.
                        match = (order.orderCode && *order.orderCode == ev.order_code) ||
                                (order.orderId && *order.orderId == ev.order_code);
                    }
                    // The symbol is a weaker sign than the code, so it counts only for an order
                    // that already has the status REJECTED; a working order in the same symbol
                    // gets no reason this way.
                    if (!match && !ev.symbol.empty()) {
                        match = order.instrument && *order.instrument == ev.symbol && order.status &&
                                *order.status == "REJECTED";
                    }
                    // Copied, not moved, because a later order in the loop may match as well.
                    if (match) order.rejectReason = ev.reason;
                }
            } else if constexpr (std::is_same_v<E, events::DefaultRoutes>) {
                diagnostics::debug("[state] DEFAULT_ROUTES: {}\n", debug::nested_text_map(ev.routes));
                default_routes = std::move(ev.routes);
            } else if constexpr (std::is_same_v<E, events::UserSettings>) {
                diagnostics::debug("[state] USER_SETTINGS: {} keys\n", ev.settings.size());
                // The whole map is replaced, so a key missing from the new settings is gone;
                // has_user_route() reads this map.
                user_settings = std::move(ev.settings);
            } else {
                // Depth, time and sales, heartbeats and single fills carry nothing the state keeps.
                static_assert(std::is_same_v<E, events::DepthUpdate> || std::is_same_v<E, events::TimeAndSale> ||
                              std::is_same_v<E, events::Heartbeat> || std::is_same_v<E, events::FillUpdate>);
            }
        },
        std::move(event));
}

}  // namespace zelkora

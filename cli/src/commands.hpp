#pragma once
// Bodies of the commands that talk to the broker after connect: order history,
// the probe, lookup and the short-locate workflow. Each returns the exit status
// of the run; results go to standard output, progress and failures to standard error.

#include <string>
#include <string_view>

#include "app.hpp"
#include <zelkora/broker.hpp>
#include <zelkora/state.hpp>

namespace zelkora::cli {

// order-history: optional account switch, US Eastern day bounds, 15 s collection.
int run_order_history(BrokerSession& session, const cmd::OrderHistory& command);
// probe-history: dumps what the history exchange delivers over 10 s.
int run_probe_history(BrokerSession& session);

// lookup: search and instrument info per symbol; always 0.
int run_lookup(BrokerSession& session, const cmd::Lookup& command);

// locate destinations / list: print the connect snapshot; always 0.
int run_locate_destinations(const AppState& state);
int run_locate_list(const AppState& state);
// locate request: sends the request and waits up to 30 s for its update.
int run_locate_request(BrokerSession& session, const cmd::LocateRequest& command);
// locate accept / decline: one handle call each.
int run_locate_accept(BrokerSession& session, const cmd::LocateAccept& command);
int run_locate_decline(BrokerSession& session, const cmd::LocateDecline& command);

// Unicode upper case of UTF-8 text (ASCII maps to ASCII); symbols are sent upper-cased.
std::string upper_case(std::string_view text);

}  // namespace zelkora::cli

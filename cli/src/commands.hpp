#pragma once
// Bodies of the commands that talk to the broker after connect: order history,
// the probe, lookup and the short-locate workflow. Each returns the exit status
// of the run; results go to standard output, progress and failures to standard error.

#include <string>
#include <string_view>

#include "app.hpp"
#include <zelkora/session.hpp>
#include <zelkora/state.hpp>

namespace zelkora::cli {

// order-history: optional account switch, US Eastern day bounds, the session's history.
int run_order_history(Session& session, const cmd::OrderHistory& command);
// fills: the same range and account switch, the session's fills.
int run_fills(Session& session, const cmd::Fills& command);
// probe-history: dumps what the history exchange delivers within the probe window.
int run_probe_history(Session& session);

// lookup: search and instrument info per symbol; always 0.
int run_lookup(Session& session, const cmd::Lookup& command);

// locate destinations / list: print the connect snapshot; always 0.
int run_locate_destinations(const AppState& state);
int run_locate_list(const AppState& state);
// locate request: asks the session for a quote and shows what became of it.
int run_locate_request(Session& session, const cmd::LocateRequest& command);
// locate accept / decline: one session call each.
int run_locate_accept(Session& session, const cmd::LocateAccept& command);
int run_locate_decline(Session& session, const cmd::LocateDecline& command);

// Unicode upper case of UTF-8 text (ASCII maps to ASCII); symbols are sent upper-cased.
std::string upper_case(std::string_view text);

}  // namespace zelkora::cli

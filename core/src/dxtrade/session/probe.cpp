/*
 * Walks the path of a connect step by step and records each result in a CheckList, with a hint on
 * how to mend a failure. Each network step builds on the one before: the resolved addresses feed
 * the TCP connection, the TLS handshake runs over it, and the cookies of the login open the push
 * socket. The first failure there skips the later checks, naming the one to blame, and ends the
 * run. The credential store is examined first, but its failure is held back until the login, so
 * the network is still checked without credentials. The state pushed over the socket finally
 * decides the account and live guard checks.
 */
#include "dxtrade/session/probe.hpp"

#include <fmt/core.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <zelkora/credentials.hpp>

#include "doctor/net_probe.hpp"
#include "dxtrade/session/auth.hpp"
#include "dxtrade/transport/http.hpp"
#include "dxtrade/session/streamer.hpp"

namespace zelkora::dxtrade {
namespace {

using namespace std::chrono_literals;

// Bounds the raw TCP and TLS steps only; the HTTP client and the push socket take their timeouts
// from the configuration.
constexpr auto kNetworkTimeout = 10s;

// How to get the two entries filled, depending on what the file holds now.
std::string store_fix(const LoadReport& loaded) {
    if (loaded.credentials_in_file)
        return fmt::format("the file {} holds them in plain text: the next command logs in with them and then "
                           "moves them into the store",
                           loaded.path.string());
    return fmt::format("add username = \"...\" and password = \"...\" to [broker] in {} and run any command once",
                       loaded.path.string());
}

// The user name and password when both entries can be read without a prompt;
// otherwise the name of the check that stands in the way of the login.
std::expected<Credentials, std::string_view> check_store(const LoadReport& loaded, doctor::CheckList& checks) {
    // The entries' states are inspected before anything is loaded: load_credentials runs only once
    // both are Readable, so a locked or missing entry is reported without trying to load it.
    auto states = inspect_credentials();
    if (!states) {
        checks.failed("credential store", states.error().text, std::string(credentials_hint(states.error().kind)));
        checks.skip({"credential entries"}, "credential store");
        // The error is the name of a check, which probe later gives as the reason for skipping the
        // login. It views a string literal, so it stays valid after the return.
        return std::unexpected("credential store");
    }
    checks.ok("credential store", "Secret Service reachable");

    auto describe = [](std::string_view name, EntryState state) -> std::optional<std::string> {
        switch (state) {
        case EntryState::Readable: return std::nullopt;
        case EntryState::Missing: return fmt::format("entry \"{}\" is missing", name);
        case EntryState::Locked: return fmt::format("entry \"{}\" is in a locked keyring", name);
        }
        // Reached only for a value outside the three enumerators; it gives the lambda a return on
        // every path.
        return std::nullopt;
    };
    const auto user_problem = describe("username", states->username);
    const auto pass_problem = describe("password", states->password);
    if (user_problem || pass_problem) {
        // Two problems are joined into one detail, for example: entry "username" is missing, entry
        // "password" is missing.
        std::string detail = user_problem && pass_problem ? *user_problem + ", " + *pass_problem
                                                          : user_problem ? *user_problem : *pass_problem;
        // One locked entry is enough for the unlock hint, even if the other is missing.
        const bool locked = states->username == EntryState::Locked || states->password == EntryState::Locked;
        if (locked) {
            checks.failed("credential entries", detail + " that cannot be unlocked without a prompt",
                          "unlock the keyring: log in to a desktop session, or start gnome-keyring-daemon with "
                          "--unlock and the keyring password on its standard input");
        } else {
            checks.failed("credential entries", detail, store_fix(loaded));
        }
        return std::unexpected("credential entries");
    }
    // Loading can fail even though both entries were just found readable; that is reported under
    // the same check name.
    auto credentials = load_credentials();
    if (!credentials) {
        checks.failed("credential entries", credentials.error().message(), store_fix(loaded));
        return std::unexpected("credential entries");
    }
    checks.ok("credential entries", "\"username\" and \"password\" present");
    return std::move(*credentials);
}

// A server's text without the secrets, even if the server echoes them.
std::string hidden(const std::string& text, const std::expected<Credentials, std::string_view>& credentials) {
    // With no credentials loaded there is no secret to search for, and the text is returned
    // unchanged.
    return credentials ? auth::hide_credentials(text, credentials->username, credentials->password) : text;
}

// The pretty answer of a refused login on one line (hidden before the white
// space is folded, which could split a secret).
std::string one_line(const std::string& text) {
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        // A run of white space is only remembered and written as one space before the next visible
        // character, so none appears at either end: "  a\r\n b " becomes "a b".
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

std::string account_ids(const std::vector<Account>& accounts) {
    std::string out;
    for (const Account& account : accounts) out += (out.empty() ? "" : ", ") + account.id;
    return out;
}

// The account a connect would act for, judged as the connect judges it: the
// configured id must be one the platform lists for the login, and without
// allow_live it must be marked as a paper account.
void check_account(const Config& config, const AppState& state, doctor::CheckList& checks) {
    const std::optional<std::string> current = state.current_account_id();
    const std::string choose =
        state.accounts.empty() ? std::string("log in to the platform in a browser and check that the user has an account")
                               : fmt::format("set id in [account] to one of: {}", account_ids(state.accounts));
    // The current account as the platform describes it, else the list's entry.
    const Account* account = nullptr;
    // A configured id wins over the platform's current account. Both sides are const lvalues, so
    // the reference binds to one of them without a copy.
    const std::optional<std::string>& wanted = config.account.id ? config.account.id : current;
    // The current account's own record is used only if its id is the wanted one. Once set, the
    // loop below leaves it alone; otherwise the first listed match is taken.
    if (state.current_account && wanted == current) account = &*state.current_account;
    for (const Account& listed : state.accounts) {
        if (!account && wanted && listed.id == *wanted) account = &listed;
    }

    // This test must come before the next one, whose message dereferences wanted.
    if (!wanted) {
        checks.failed("account", "no account.id, and the platform has no current account", choose);
        checks.skip({"live guard"}, "account");
        return;
    }
    if (!account) {
        checks.failed("account", fmt::format("account.id {} is not in the platform's account list ({})", *wanted,
                                             state.accounts.empty() ? "none" : account_ids(state.accounts)),
                      choose);
        checks.skip({"live guard"}, "account");
        return;
    }
    checks.ok("account", config.account.id ? account->id + " (account.id)" : account->id + " (the platform's current account)");

    // Only a flag that is present and true counts as paper. An account without the flag needs
    // allow_live just like a live one, and the failure text below tells the two cases apart.
    if (account->paperMoney == true) {
        checks.ok("live guard", account->id + " is a paper account");
    } else if (config.account.allow_live) {
        checks.ok("live guard", account->id + " is a live account and allow_live = true");
    } else {
        checks.failed("live guard",
                      account->id + (account->paperMoney ? " is a live account" : " is not marked as a paper account") +
                          " and allow_live = false",
                      "choose a paper account with id in [account], or set allow_live = true in [account]");
    }
}

}  // namespace

void probe(const LoadReport& loaded, doctor::CheckList& checks) {
    // As the connect uses it: the paths below are appended after one slash.
    std::string base_url = loaded.config.broker.base_url;
    while (base_url.ends_with('/')) base_url.pop_back();
    // A failure here does not end the run: the result is kept, used to hide secrets in error
    // texts, and examined just before the login.
    const auto credentials = check_store(loaded, checks);

    auto endpoint = doctor::endpoint_of_url(base_url);
    // Each early return skips all the checks that would have followed, so every check name gets an
    // entry. A new check must be added to the skip lists of the steps before it.
    if (!endpoint) {
        // The broker check already named the URL as unusable.
        checks.skip({"address", "tcp", "tls", "start page", "login", "push socket", "account", "live guard"}, "broker");
        return;
    }
    auto addresses = doctor::resolve(*endpoint);
    if (!addresses) {
        checks.failed("address", addresses.error(), "check the host name in broker.base_url and the DNS settings");
        checks.skip({"tcp", "tls", "start page", "login", "push socket", "account", "live guard"}, "address");
        return;
    }
    std::string resolved;
    for (const auto& a : *addresses) resolved += (resolved.empty() ? "" : ", ") + a.text;
    checks.ok("address", fmt::format("{} resolves to {}", endpoint->host, resolved));

    auto tcp = doctor::connect_tcp(*addresses, endpoint->port, kNetworkTimeout);
    if (!tcp) {
        checks.failed("tcp", tcp.error(),
                      "check that the platform is up and that no firewall or proxy blocks the port");
        checks.skip({"tls", "start page", "login", "push socket", "account", "live guard"}, "tcp");
        return;
    }
    checks.ok("tcp", "connected to " + tcp->peer());

    // The handshake uses the TCP connection just opened, with the host name rather than an
    // address, since the certificate is issued for the name.
    if (endpoint->tls) {
        auto tls = doctor::tls_handshake(*tcp, endpoint->host, kNetworkTimeout);
        if (!tls) {
            checks.failed("tls", tls.error(),
                          "the server's certificate must be valid for the host and issued by an authority the "
                          "system trusts (see SSL_CERT_FILE)");
            checks.skip({"start page", "login", "push socket", "account", "live guard"}, "tls");
            return;
        }
        checks.ok("tls", *tls);
    } else {
        // Plain http is recorded as passed, so the following steps still run.
        checks.ok("tls", "not used: broker.base_url is plain http");
    }

    // Must come before the HttpClient is made, as its requests need the library. It is reported as
    // "start page", the first check that depends on it.
    if (auto problem = library_problem()) {
        checks.failed("start page", problem->reason,
                      fmt::format("install libcurl ({}): every request to the platform goes through it",
                                  problem->library));
        checks.skip({"login", "push socket", "account", "live guard"}, "start page");
        return;
    }
    HttpClient http(loaded.config.timeouts);
    auto page = http.send(HttpRequest{"GET", base_url, auth::page_headers(), std::nullopt});
    // Folds both kinds of failure, no answer at all and an error status, into one Status for the
    // report.
    Status page_ok = page ? check_status(*page) : Status(fail(page.error()));
    if (!page_ok) {
        checks.failed("start page", hidden(page_ok.error().to_string(), credentials),
                      "check broker.base_url: it must be the platform's start page");
        checks.skip({"login", "push socket", "account", "live guard"}, "start page");
        return;
    }
    // A page without a token does not fail the check; it is only noted, and the login is still
    // tried.
    const bool has_csrf = !auth::scrape_csrf(page->body).empty();
    checks.ok("start page", fmt::format("HTTP {}, {}", page->status, has_csrf ? "CSRF token found" : "no CSRF token"));

    // The store failure held back from the start takes effect here. The error names the check that
    // failed, either "credential store" or "credential entries".
    if (!credentials) {
        checks.skip({"login", "push socket", "account", "live guard"}, credentials.error());
        return;
    }
    auto login = auth::web_login(http, base_url, credentials->username, credentials->password);
    if (!login) {
        // A refusal points at the stored user name and password; any other failure points at the
        // platform's login itself.
        const bool refused = login.error().kind() == Error::Kind::LoginFailed;
        checks.failed("login", one_line(hidden(login.error().message(), credentials)),
                      refused ? store_fix(loaded) + " (the stored ones are refused)"
                              : std::string("check that the platform's login works in a browser"));
        checks.skip({"push socket", "account", "live guard"}, "login");
        return;
    }
    checks.ok("login", "accepted");

    // The login's cookies identify the session to the socket. The handshake also collects the
    // first snapshot, from which the accounts below are read.
    auto socket = ws::handshake(base_url, login->cookies.to_header_string(), loaded.config.timeouts);
    if (!socket) {
        checks.failed("push socket", hidden(socket.error().message(), credentials),
                      "the WebSocket upgrade of /client/connector must get through any proxy in between");
        checks.skip({"account", "live guard"}, "push socket");
        return;
    }
    const std::size_t accounts = socket->state.accounts.size();
    // Closed before the account checks, which need only the collected state and not the
    // connection.
    ws::close(socket->socket);
    checks.ok("push socket", fmt::format("upgraded, {} account{} pushed", accounts, accounts == 1 ? "" : "s"));
    check_account(loaded.config, socket->state, checks);
}

}  // namespace zelkora::dxtrade

// Short-locate requests from the bodies that report them.

#include <dxtrade_wire/messages.hpp>

#include <chrono>

namespace zelkora::dxtrade {

namespace {

// Stands in for a creation time the body does not give, so converting the same body twice can
// yield different texts.
std::string now_iso() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return epoch_ms_to_iso(ms);
}

// Time stamps of update bodies: negative ones cannot be represented and give empty text.
std::string stamp_text(std::int64_t ms) { return ms < 0 ? std::string() : epoch_ms_to_iso(ms); }

// Matching is exact and case-sensitive, and a state not listed here counts as Pending. An accepted
// offer and a filled one both end as Accepted.
ShortLocateStatus status_of_state(const std::string& state) {
    if (state == "PRICE_INQUIRED") return ShortLocateStatus::Pending;
    if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
    if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") return ShortLocateStatus::Accepted;
    if (state == "REJECTED") return ShortLocateStatus::Failed;
    if (state == "EXPIRED") return ShortLocateStatus::Expired;
    return ShortLocateStatus::Pending;
}

// Update bodies use their own words, apart from those of status_of_state. An absent status and an
// unknown one both give Pending; "REJECTED" is a failure, while "REJECTED_BY_USER" is a decline.
ShortLocateStatus status_of_update(const std::optional<std::string>& status) {
    if (!status) return ShortLocateStatus::Pending;
    const std::string& s = *status;
    if (s == "PENDING" || s == "SUBMITTED" || s == "PROCESSING") return ShortLocateStatus::Pending;
    if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
    if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
    if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
    if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
    if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
    return ShortLocateStatus::Pending;
}

}  // namespace

ShortLocateRequest to_short_locate_request(ShortLocateOrderWire wire) {
    ShortLocateRequest r;
    r.id = std::to_string(wire.orderId);
    r.symbol = std::move(wire.symbol);
    r.destination = std::move(wire.provider);
    r.createdTime = wire.createdTime >= 1 ? epoch_ms_to_iso(wire.createdTime) : now_iso();
    // Without an offered quantity of at least 1 the request carries no quote, even if a price is
    // set.
    if (wire.offerQuantity >= 1) {
        ShortLocateQuote q;
        // Read as a point in time in epoch milliseconds, not as a remaining span; below 1 the
        // expiry text stays empty.
        q.expiresAt = wire.expiresIn >= 1 ? epoch_ms_to_iso(wire.expiresIn) : std::string();
        q.availableQuantity = wire.offerQuantity;
        q.ratePerShare = wire.offerPrice;
        q.totalCost = wire.totalPrice;
        r.quote = std::move(q);
    }
    r.requestedQuantity = wire.requestedQuantity;
    r.status = status_of_state(wire.state);
    return r;
}

std::optional<ShortLocateRequest> to_short_locate_request(ShortLocateUpdateBody body) {
    // Presence decides, not content: an empty id still wins over requestId. With neither there is
    // nothing to key the request by, and the body is dropped.
    std::optional<std::string> id = body.id ? std::move(body.id) : std::move(body.requestId);
    if (!id) return std::nullopt;
    ShortLocateRequest r;
    r.id = std::move(*id);
    r.symbol = body.symbol.value_or("");
    r.destination = body.destination.value_or("");
    r.requestedQuantity = body.requestedQuantity ? *body.requestedQuantity : body.quantity.value_or(0);
    r.status = status_of_update(body.status);
    // Any one of these makes a quote; a total cost or an expiry alone does not.
    if (body.availableQuantity || body.rate || body.ratePerShare) {
        ShortLocateQuote q;
        q.ratePerShare = body.ratePerShare ? *body.ratePerShare : body.rate.value_or(0.0);
        // Falls back on r.requestedQuantity, which must therefore be set before this block. With
        // 200 requested, a rate of 0.5 and nothing else, the quote has 200 available and a total
        // cost of 100.
        q.availableQuantity = body.availableQuantity.value_or(r.requestedQuantity);
        q.totalCost = body.totalCost ? *body.totalCost : q.ratePerShare * static_cast<double>(q.availableQuantity);
        if (body.expiresAt) q.expiresAt = *body.expiresAt;
        else if (body.expirationTime) q.expiresAt = stamp_text(*body.expirationTime);
        r.quote = std::move(q);
    }
    // Only an absent time becomes the current one; a negative one gives empty text, and 0 is
    // converted as it is.
    r.createdTime = body.createdTime ? stamp_text(*body.createdTime) : now_iso();
    return r;
}

}  // namespace zelkora::dxtrade

#pragma once
// Small pieces shared by the handle's REST operations (search, info, short
// locate, history, orders, subscriptions).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "dxtrade/transport/http.hpp"
#include "percent_encoding.hpp"
#include <zelkora/error.hpp>

namespace zelkora::dxtrade::rest {

// The base's percent-encoder (percent_encoding.hpp), under the name the REST calls use.
using ::zelkora::encode_query_value;

// Sends the request; a transport failure or a 4xx/5xx answer becomes HttpError
// ("HTTP {} from {}: {}" for a status answer).
Result<HttpResponse> send_checked(const HttpClient& http, const HttpRequest& request);

// The IoError of an answer that is not the JSON that was expected.
Error json_read_error(std::string_view reader_message);

}  // namespace zelkora::dxtrade::rest

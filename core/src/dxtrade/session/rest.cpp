/*
 * Gives the REST calls one error path, whether a request got no answer or one with an error
 * status, and one wording for answers that cannot be read as JSON.
 */
#include "dxtrade/session/rest.hpp"

#include <fmt/core.h>

#include <zelkora/terminal_text.hpp>

namespace zelkora::dxtrade::rest {

Result<HttpResponse> send_checked(const HttpClient& http, const HttpRequest& request) {
    auto response = http.send(request);
    if (!response) return fail(response.error());
    if (auto status = check_status(*response); !status) return fail(status.error());
    return response;
}

Error json_read_error(std::string_view reader_message) {
    return Error::io(fmt::format("Failed to read JSON: {}", reader_message));
}

}  // namespace zelkora::dxtrade::rest

// Where the doctor's network checks go: the host and port read from the DXtrade
// base URL and from the gateway address, the way the connectors reach them.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "doctor/net_probe.hpp"

namespace {

struct Case {
    const char* text;
    std::optional<zelkora::doctor::Endpoint> expected;  // absent: refused
};

void expect_endpoint(const std::expected<zelkora::doctor::Endpoint, std::string>& got, const Case& c) {
    SCOPED_TRACE(c.text);
    if (!c.expected) {
        EXPECT_FALSE(got.has_value()) << got->host << " " << got->port;
        if (!got) {
            EXPECT_FALSE(got.error().empty());
        }
        return;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->host, c.expected->host);
    EXPECT_EQ(got->port, c.expected->port);
    EXPECT_EQ(got->tls, c.expected->tls);
}

}  // namespace

TEST(DoctorEndpoint, BaseUrls) {
    const Case cases[] = {
        {"https://trade.example.com", zelkora::doctor::Endpoint{"trade.example.com", 443, true}},
        {"https://trade.example.com/", zelkora::doctor::Endpoint{"trade.example.com", 443, true}},
        {"http://127.0.0.1:8080/platform?x=1", zelkora::doctor::Endpoint{"127.0.0.1", 8080, false}},
        {"https://[::1]:9443/", zelkora::doctor::Endpoint{"::1", 9443, true}},
        {"https://[::1]", zelkora::doctor::Endpoint{"::1", 443, true}},
        {"trade.example.com", std::nullopt},           // no scheme
        {"ftp://trade.example.com", std::nullopt},     // a scheme the connector does not speak
        {"https://", std::nullopt},                    // no host
        {"https://host:0", std::nullopt},              // port out of range
        {"https://host:65536", std::nullopt},
        {"https://host:http", std::nullopt},
        {"https://[::1/", std::nullopt},               // unclosed bracket
        {"https://user:pw@host/", std::nullopt},       // credentials belong in the store
    };
    for (const auto& c : cases) expect_endpoint(zelkora::doctor::endpoint_of_url(c.text), c);
}

TEST(DoctorEndpoint, GatewayAddresses) {
    const Case cases[] = {
        {"127.0.0.1:4002", zelkora::doctor::Endpoint{"127.0.0.1", 4002, false}},
        {"gateway.lan:7497", zelkora::doctor::Endpoint{"gateway.lan", 7497, false}},
        {"[::1]:4001", zelkora::doctor::Endpoint{"::1", 4001, false}},
        {"127.0.0.1", std::nullopt},  // the port has no default here
        {"127.0.0.1:", std::nullopt},
        {":4002", std::nullopt},
        {"127.0.0.1:4002x", std::nullopt},
    };
    for (const auto& c : cases) expect_endpoint(zelkora::doctor::endpoint_of_address(c.text), c);
}

#pragma once
// The one place where a server's text that may quote a credential is made safe
// to show: the DXtrade login's user name and password, the Flex token. Every
// text from a server that could echo one goes through it before it reaches an
// error, a report, a debug line or the doctor's table.

#include <initializer_list>
#include <string>
#include <string_view>

#include <zelkora/error.hpp>

namespace zelkora {

// `text` with every form in which a server answer could carry one of `secrets`
// replaced by "***": as given, JSON-escaped (as a JSON string would hold it) and
// percent-encoded (upper- or lower-case hex, a blank as %20 or +). Empty secrets
// are ignored.
std::string hide_secrets(std::string text, std::initializer_list<std::string_view> secrets);

// The error with its text passed through hide_secrets; its kind unchanged.
Error hide_secrets(const Error& error, std::initializer_list<std::string_view> secrets);

}  // namespace zelkora

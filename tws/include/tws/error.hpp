#pragma once
// The one error type of the TWS client. Nothing in this library throws; every
// fallible call returns std::expected<T, tws::Error>.

#include <expected>
#include <string>

namespace tws {

struct Error {
    enum class Kind {
        connect,           // TCP connect or handshake failed (text carries the OS/handshake reason)
        closed,            // the connection is gone (peer closed, reset, or the client was dropped)
        timeout,           // a wait ran out
        protocol,          // the peer sent something we cannot read (bad frame, short message, bad number)
        version,           // the server picked a version outside what we speak
        tws,               // TWS answered with an error message (code is TWS's)
        invalid_argument,  // the caller passed something we refuse to send
    };

    Kind kind = Kind::protocol;
    std::string message;  // complete human-readable text
    int code = 0;         // TWS error code for Kind::tws, else 0

    static Error make(Kind k, std::string text, int tws_code = 0) { return Error{k, std::move(text), tws_code}; }
    const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error::Kind k, std::string text, int tws_code = 0) {
    return std::unexpected<Error>(Error{k, std::move(text), tws_code});
}

}  // namespace tws

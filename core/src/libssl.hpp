#pragma once
// OpenSSL's libssl (and through it libcrypto), opened on the doctor's first
// TLS check (see shared_library.hpp). Only its types come from the headers;
// every call goes through the table.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <expected>
#include <string>

namespace zelkora::libssl {

#define ZELKORA_LIBSSL_FUNCTIONS(X)      \
    X(OPENSSL_init_crypto)               \
    X(OPENSSL_init_ssl)                  \
    X(TLS_client_method)                 \
    X(SSL_CTX_new)                       \
    X(SSL_CTX_free)                      \
    X(SSL_CTX_set_default_verify_paths)  \
    X(SSL_CTX_set_verify)                \
    X(SSL_new)                           \
    X(SSL_free)                          \
    X(SSL_get0_param)                    \
    X(SSL_ctrl)                          \
    X(SSL_set1_host)                     \
    X(SSL_set_fd)                        \
    X(SSL_connect)                       \
    X(SSL_get_verify_result)             \
    X(SSL_get_version)                   \
    X(SSL_shutdown)                      \
    X(X509_VERIFY_PARAM_set1_ip_asc)     \
    X(X509_verify_cert_error_string)     \
    X(ERR_clear_error)                   \
    X(ERR_get_error)                     \
    X(ERR_error_string_n)

// The functions of OpenSSL the program calls, typed after their declarations.
struct Api {
#define ZELKORA_LIBSSL_MEMBER(name) decltype(&::name) name = nullptr;
    ZELKORA_LIBSSL_FUNCTIONS(ZELKORA_LIBSSL_MEMBER)
#undef ZELKORA_LIBSSL_MEMBER

    // SSL_set_tlsext_host_name is a macro over SSL_ctrl.
    long set_tlsext_host_name(SSL* ssl, const char* name) const {
        return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(name));
    }
};

// Opens libssl the first time it is called in the process (thread-safe) and
// initialises OpenSSL without its exit-time cleanup: a stream thread still
// inside OpenSSL when the process exits must not find its state freed. Every
// library that brings OpenSSL in (libcurl, the WebSocket module) is opened after
// this. Every later call returns the same table, or the same text saying why
// OpenSSL could not be used.
std::expected<const Api*, std::string> load();

}  // namespace zelkora::libssl

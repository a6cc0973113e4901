#pragma once

#include <boost/asio/ssl/context.hpp>

// What HTTPS offers: TLS 1.2 and 1.3 only; in TLS 1.2 only forward-secret AEAD suites (ECDHE key
// exchange with AES-GCM or ChaCha20-Poly1305), in the server's own order, so a client cannot talk it
// down to the weakest suite both sides know.
namespace TlsSettings
{
// OpenSSL's names of the TLS 1.2 suites, strongest first within each key type.
constexpr const char* tls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// TLS 1.3's suites are all AEAD and forward-secret; this is their order.
constexpr const char* tls13Ciphers =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

// Sent with every response over HTTPS: browsers that reached the server over HTTPS keep to it for a year.
constexpr const char* strictTransportSecurity = "max-age=31536000";

// A server context with the protocol versions, suites and options above; the certificate and key are
// the caller's to add. Throws boost::system::system_error when OpenSSL refuses a setting.
std::shared_ptr<boost::asio::ssl::context> serverContext();
} // namespace TlsSettings

/*
 * Builds the server's TLS context by setting OpenSSL's options through the native handle; the
 * calls that can refuse a value go through one check that turns failure into an exception.
 */
#include "server/TlsSettings.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace TlsSettings
{
namespace
{
void check(int result, const char* what)
{
    if (result != 1)
        throw boost::system::system_error(static_cast<int>(::ERR_get_error()),
                                          boost::asio::error::get_ssl_category(), what);
}
} // namespace

std::shared_ptr<boost::asio::ssl::context> serverContext()
{
    auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX* native = tls->native_handle();
    check(SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION), "TLS versions");
    // Not passed to check: this call returns the resulting option mask, not 1 for success.
    SSL_CTX_set_options(native, SSL_OP_ALL | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
    check(SSL_CTX_set_cipher_list(native, tls12Ciphers), "TLS 1.2 cipher suites");
    check(SSL_CTX_set_ciphersuites(native, tls13Ciphers), "TLS 1.3 cipher suites");
    return tls;
}
} // namespace TlsSettings

/*
 * Loads an identity's PEM chain and key into a TLS server context, throwing if either fails to
 * load.
 */
#include "testing/tls_context.h"

#include <boost/asio/buffer.hpp>

namespace korvik::testing {

std::unique_ptr<boost::asio::ssl::context> make_server_context(const TlsIdentity& identity) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  context->use_certificate_chain(boost::asio::buffer(identity.cert_pem));
  // Loaded after the chain, so OpenSSL checks the key against that certificate here.
  context->use_private_key(boost::asio::buffer(identity.key_pem), ssl::context::pem);
  return context;
}

}  // namespace korvik::testing

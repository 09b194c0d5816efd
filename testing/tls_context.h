// Server-side TLS context for the test peers, from a test CA identity.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "testing/test_ca.h"

namespace korvik::testing {

std::unique_ptr<boost::asio::ssl::context> make_server_context(const TlsIdentity& identity);

}  // namespace korvik::testing

/*
 * Passes the name of the failed library call to os::panic and does not return.
 */
#include "platform/crypto/detail/openssl.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/os/panic.h"

namespace korvik::crypto::detail {

void library_failure(const char* what) {
  os::panic(std::string("crypto library failure in ") + what);
}

}  // namespace korvik::crypto::detail

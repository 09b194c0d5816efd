#include "platform/crypto/detail/openssl.h"

#include <cstdio>
#include <cstdlib>

namespace korvik::crypto::detail {

void library_failure(const char* what) {
  std::fprintf(stderr, "fatal: crypto library failure in %s\n", what);
  std::abort();
}

}  // namespace korvik::crypto::detail

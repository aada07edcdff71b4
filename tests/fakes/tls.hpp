// A throw-away TLS identity for fake servers: a fresh key and a self-signed certificate for
// 127.0.0.1 and localhost. No client that verifies against the system store accepts it.
#pragma once
#include <string>

namespace tessoray::fakes {

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

TlsIdentity make_self_signed_identity();

}  // namespace tessoray::fakes

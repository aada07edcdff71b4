// A throw-away TLS identity for fake servers: a fresh key and a self-signed certificate for
// 127.0.0.1 and localhost. No client that verifies against the system store accepts it.
#pragma once
#include <string>
#include <vector>

namespace tessoray::fakes {

struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

TlsIdentity make_self_signed_identity();
// The same for `address` and localhost, and the given host names.
TlsIdentity make_self_signed_identity(const std::string& address, const std::vector<std::string>& names);

}  // namespace tessoray::fakes

// Throw-away certificates for servers on loopback: a CA made at start and a server certificate
// it signs, all EC P-256, held only in memory and in the files the caller writes.
#pragma once

#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace qorsa::fakecloud {

struct Pki {
  std::string CaCertPem, CaKeyPem;
  std::string CertPem, KeyPem;  // the server's, for the names below
};

// A CA named commonName and a server certificate for names ("127.0.0.1", "::1", "localhost":
// IP addresses become IP entries, the rest DNS entries), valid from an hour ago for a day.
Result<Pki> MakePki(const std::string& commonName, const std::vector<std::string>& names);

}  // namespace qorsa::fakecloud

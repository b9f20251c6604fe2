#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace zel::platform_sim {

// Files of a freshly made certificate authority and one server certificate it signed.
struct CertificateFiles {
  std::filesystem::path caCert;      // ca.pem
  std::filesystem::path caKey;       // ca.key
  std::filesystem::path serverCert;  // server.pem
  std::filesystem::path serverKey;   // server.key
};

// Makes a new CA (EC P-256, self-signed) and a server certificate whose subject alternative
// names are `hosts` (IP literals become IP entries, the rest DNS entries), and writes them as
// PEM into `dir` (created when missing). Keys are written with mode 0600.
Result<CertificateFiles> CreateCertificateAuthority(
    const std::filesystem::path& dir,
    const std::vector<std::string>& hosts = {"127.0.0.1", "localhost"},
    const std::string& caName = "zel platform simulator CA");

}  // namespace zel::platform_sim

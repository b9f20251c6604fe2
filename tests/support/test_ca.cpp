#include "support/test_ca.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

#include "platform_sim/cert_authority.h"

namespace zel::testing {

TestCA TestCA::Create(const std::filesystem::path& dir, const std::vector<std::string>& hosts) {
  auto files = platform_sim::CreateCertificateAuthority(dir, hosts, "zel test CA");
  if (!files) throw std::runtime_error("test CA: " + files.error().Text());
  return TestCA{dir, files->caCert, files->caKey, files->serverCert, files->serverKey};
}

TempDir::TempDir(const std::string& prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zel::testing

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

}  // namespace zel::testing

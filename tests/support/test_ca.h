#pragma once

#include "support/temp_dir.h"

#include <filesystem>
#include <string>
#include <vector>

namespace zel::testing {

// A certificate authority made for one test: ca.pem, and server.pem/server.key for
// 127.0.0.1 and localhost (SAN IP:127.0.0.1, DNS:localhost). Each call makes a new,
// unrelated authority, so two of them serve as "known" and "unknown" CAs.
struct TestCA {
  std::filesystem::path dir;
  std::filesystem::path caFile;      // dir/ca.pem
  std::filesystem::path caKey;       // dir/ca.key
  std::filesystem::path serverCert;  // dir/server.pem
  std::filesystem::path serverKey;   // dir/server.key

  // Writes the files into `dir` (created when missing). Throws std::runtime_error on failure.
  static TestCA Create(const std::filesystem::path& dir,
                       const std::vector<std::string>& hosts = {"127.0.0.1", "localhost"});

  // This authority with another server certificate it signs, written as dir/<name>.pem and
  // dir/<name>.key: subject alternative names `sans` in OpenSSL's form ("IP:127.0.0.2,
  // DNS:localhost"), valid from `notBefore` to `notAfter` seconds from now (both may be
  // negative: an expired certificate). Throws std::runtime_error on failure.
  TestCA WithServer(const std::string& name, const std::string& sans, long notBefore,
                    long notAfter) const;
};

}  // namespace zel::testing

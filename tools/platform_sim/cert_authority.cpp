/*
 * Builds a certificate authority and one TLS server certificate with OpenSSL and writes both, with
 * their keys, as PEM files. The order of steps matters: a certificate gets its issuer name and
 * extensions before it is signed, since the signature covers them, and the CA's subject key
 * identifier must exist before the server certificate can refer to it. Each successful call makes
 * new keys and replaces the four files, so a client still holding an earlier ca.pem will not
 * accept the new server certificate.
 */
#include "platform_sim/cert_authority.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>

#include <fmt/core.h>

namespace zel::platform_sim {
namespace {

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
struct FileClose { void operator()(FILE* f) const { std::fclose(f); } };
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using FilePtr = std::unique_ptr<FILE, FileClose>;

// Ten years of 365 days: 315,360,000 seconds, which also fits a 32-bit long.
constexpr long kValiditySeconds = 10L * 365 * 24 * 3600;

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The context tells OpenSSL where computed values come from: "hash" is taken from the key of
// `cert`, "keyid" from the extensions of `issuer`. X509_add_ext stores a copy, so the extension is
// freed here on success and failure alike.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Fills in what both certificates have in common. Issuer name, extensions and signature are left
// to the caller.
CertPtr NewCertificate(EVP_PKEY* key, const std::string& commonName) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // A random serial: several CAs made in one second must never look like the same certificate.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // With the top bit clear the number is encoded in at most 16 bytes, without a leading zero byte;
  // 127 random bits remain.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (!bn) return nullptr;
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starts an hour in the past, so that a peer whose clock is somewhat behind does not find the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

Status WritePem(const std::filesystem::path& path, bool secret,
                const std::function<int(FILE*)>& write) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, secret ? 0600 : 0644);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  // Once fdopen succeeds the FILE owns the descriptor and closes it; only after a failure must it
  // be closed by hand.
  FilePtr f(::fdopen(fd, "w"));
  if (!f) {
    ::close(fd);
    return Fail(fmt::format("fdopen {}", path.string()));
  }
  if (write(f.get()) != 1) return Fail(fmt::format("write {}", path.string()));
  return {};
}

}  // namespace

Result<CertificateFiles> CreateCertificateAuthority(const std::filesystem::path& dir,
                                                    const std::vector<std::string>& hosts,
                                                    const std::string& caName) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("create {}: {}", dir.string(), ec.message()));

  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return Fail("key generation failed");

  CertPtr ca = NewCertificate(caKey.get(), caName);
  if (!ca) return Fail("CA certificate setup failed");
  // Issuer equal to subject, together with the signature by its own key below, is what makes this
  // the self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  if (!AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash"))
    return Fail("CA extensions failed");
  if (X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) return Fail("CA signing failed");

  const std::string serverName = hosts.empty() ? std::string("localhost") : hosts.front();
  CertPtr server = NewCertificate(serverKey.get(), serverName);
  if (!server) return Fail("server certificate setup failed");
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& h : hosts) {
    if (!san.empty()) san += ",";
    san += (IsIpLiteral(h) ? "IP:" : "DNS:") + h;
  }
  if (!AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") ||
      (!san.empty() && !AddExtension(server.get(), ca.get(), NID_subject_alt_name, san)))
    return Fail("server certificate extensions failed");
  if (X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0)
    return Fail("server certificate signing failed");

  CertificateFiles files{dir / "ca.pem", dir / "ca.key", dir / "server.pem", dir / "server.key"};
  // The inner lambdas hold raw pointers; the owners above live until the function returns, after
  // the last write.
  auto writeKey = [](EVP_PKEY* k) {
    return [k](FILE* f) { return PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr); };
  };
  auto writeCert = [](X509* c) { return [c](FILE* f) { return PEM_write_X509(f, c); }; };
  // Stops at the first failure and leaves the files already written in place.
  if (auto s = WritePem(files.caCert, false, writeCert(ca.get())); !s) return Fail(s.error());
  if (auto s = WritePem(files.caKey, true, writeKey(caKey.get())); !s) return Fail(s.error());
  if (auto s = WritePem(files.serverCert, false, writeCert(server.get())); !s) return Fail(s.error());
  if (auto s = WritePem(files.serverKey, true, writeKey(serverKey.get())); !s) return Fail(s.error());
  return files;
}

}  // namespace zel::platform_sim

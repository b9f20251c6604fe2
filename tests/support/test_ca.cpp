/*
 * Makes a test authority's files through platform_sim and issues further server certificates under
 * it with OpenSSL. Create returns the paths of the files; WithServer reads the authority's
 * certificate and key back from those paths, signs a new certificate for a new key, and returns a
 * copy of the TestCA that points at the new pair. Unique pointers own the OpenSSL objects and open
 * files, so a throw at any step releases them.
 */
#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "platform_sim/cert_authority.h"

namespace zel::testing {
namespace {

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using FilePtr = std::unique_ptr<FILE, FileClose>;

FilePtr Open(const std::filesystem::path& path, const char* mode) {
  FilePtr f(std::fopen(path.c_str(), mode));
  if (!f) throw std::runtime_error("test CA: cannot open " + path.string());
  return f;
}

// The context carries the issuer because the authority key identifier is taken from the issuer's
// certificate.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext || X509_add_ext(cert, ext, -1) != 1) {
    // X509_add_ext stores a copy, so the extension is freed here on both paths; freeing null is
    // allowed.
    X509_EXTENSION_free(ext);
    throw std::runtime_error("test CA: extension " + value);
  }
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCA TestCA::Create(const std::filesystem::path& dir, const std::vector<std::string>& hosts) {
  auto files = platform_sim::CreateCertificateAuthority(dir, hosts, "zel test CA");
  if (!files) throw std::runtime_error("test CA: " + files.error().Text());
  return TestCA{dir, files->caCert, files->caKey, files->serverCert, files->serverKey};
}

TestCA TestCA::WithServer(const std::string& name, const std::string& sans, long notBefore,
                          long notAfter) const {
  std::unique_ptr<X509, CertFree> ca(
      PEM_read_X509(Open(caFile, "r").get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, KeyFree> caPrivate(
      PEM_read_PrivateKey(Open(caKey, "r").get(), nullptr, nullptr, nullptr));
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!ca || !caPrivate || !key || !cert) throw std::runtime_error("test CA: cannot issue");
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  static std::atomic<long> serial{1000};
  // The counter is shared by all authorities in the program, so no two certificates issued here
  // get the same serial; the first is 1001.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  // Offsets are seconds from now: -7200 and -3600 give a certificate that expired an hour ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfter);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // Must equal the authority's subject, or a verifier cannot link the two certificates.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.get()));
  AddExtension(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  AddExtension(cert.get(), ca.get(), NID_subject_alt_name, sans);
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), caPrivate.get(), EVP_sha256()) == 0)
    throw std::runtime_error("test CA: signing failed");

  // The CA paths stay the same, so a client that trusts caFile accepts the new certificate's
  // signature too.
  TestCA out = *this;
  out.serverCert = dir / (name + ".pem");
  out.serverKey = dir / (name + ".key");
  // The temporary file handles close at the end of this condition, before the paths are handed
  // out.
  if (PEM_write_X509(Open(out.serverCert, "w").get(), cert.get()) != 1 ||
      PEM_write_PrivateKey(Open(out.serverKey, "w").get(), key.get(), nullptr, nullptr, 0, nullptr,
                           nullptr) != 1)
    throw std::runtime_error("test CA: cannot write " + name);
  return out;
}

}  // namespace zel::testing

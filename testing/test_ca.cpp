#include "testing/test_ca.h"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace korvik::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation failed");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  Cert cert(X509_new());
  X509* c = cert.get();
  X509_set_version(c, 2);
  static std::mt19937_64 serials{std::random_device{}()};
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(c), serials() >> 1);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Korvik Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : c;
  add_ext(c, signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_ext(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(c, signer, NID_authority_key_identifier, "keyid");
    add_ext(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(c, signer, NID_ext_key_usage, "serverAuth");
  }
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
  check(X509_sign(cert, key, EVP_sha256()) > 0, "signing failed");
}

std::string pem_of(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

void write_checked(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  check(out.good(), "could not write a file");
}

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

// The CA's key lives only as long as the TestCa; kept here in PEM form.
EVP_PKEY* read_key(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
}

X509* read_cert(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
}

}  // namespace

TestCa::TestCa() : temp_("korvik-ca"), dir_(temp_.path()) {
  Key key = make_key();
  Cert cert = make_cert(key.get(), "Korvik Test CA", nullptr);
  sign(cert.get(), key.get());
  ca_.cert_pem = pem_of(cert.get());
  ca_.key_pem = pem_of(key.get());
  ca_.cert_file = dir_ / "ca.pem";
  ca_.key_file = dir_ / "ca.key";
  write_checked(ca_.cert_file, ca_.cert_pem);
  write_checked(ca_.key_file, ca_.key_pem);
  localhost_ = issue({"localhost"}, {"127.0.0.1"});
}

TestCa::~TestCa() = default;

TlsIdentity TestCa::issue(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses) {
  Key ca_key(read_key(ca_.key_pem));
  Cert ca_cert(read_cert(ca_.cert_pem));
  check(ca_key && ca_cert, "CA could not be read back");
  Key key = make_key();
  const std::string cn =
      dns_names.empty() ? (ip_addresses.empty() ? "server" : ip_addresses[0]) : dns_names[0];
  Cert cert = make_cert(key.get(), cn, ca_cert.get());
  std::string san;
  for (const auto& n : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + n;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) add_ext(cert.get(), ca_cert.get(), NID_subject_alt_name, san);
  sign(cert.get(), ca_key.get());

  TlsIdentity id;
  id.cert_pem = pem_of(cert.get());
  id.key_pem = pem_of(key.get());
  const std::string stem = "server-" + std::to_string(++issued_);
  id.cert_file = dir_ / (stem + ".pem");
  id.key_file = dir_ / (stem + ".key");
  write_checked(id.cert_file, id.cert_pem);
  write_checked(id.key_file, id.key_pem);
  return id;
}

TestCa& shared_test_ca() {
  static TestCa ca;
  return ca;
}

ScopedTrust::ScopedTrust(const TestCa& ca) : ScopedTrust(ca.cert_file()) {}

ScopedTrust::ScopedTrust(const std::filesystem::path& cert_file)
    : old_file_(get_env("SSL_CERT_FILE")), old_dir_(get_env("SSL_CERT_DIR")) {
  ::setenv("SSL_CERT_FILE", cert_file.c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
}

ScopedTrust::~ScopedTrust() {
  restore_env("SSL_CERT_FILE", old_file_);
  restore_env("SSL_CERT_DIR", old_dir_);
}

}  // namespace korvik::testing

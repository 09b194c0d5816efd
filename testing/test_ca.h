// A certificate authority made at test time, so TLS tests run against real
// certificates without any key material in the tree.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_folder.h"

namespace korvik::testing {

// A server's certificate and private key, as PEM text and as files.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

class TestCa {
 public:
  // Makes a CA (EC P-256) and a server identity for "localhost" and 127.0.0.1 in a
  // fresh temporary folder, removed again when the TestCa goes.
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& cert_file() const { return ca_.cert_file; }
  const std::string& cert_pem() const { return ca_.cert_pem; }
  // Issued for DNS "localhost" and IP 127.0.0.1.
  const TlsIdentity& localhost() const { return localhost_; }
  // Another server identity signed by this CA with the given subject alternative names.
  TlsIdentity issue(const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses);

 private:
  TempFolder temp_;
  std::filesystem::path dir_;
  TlsIdentity ca_;
  TlsIdentity localhost_;
  std::atomic<int> issued_ = 0;
};

// One CA for the whole test process, made on first use (key generation is the slow
// part). Safe to call from several threads.
TestCa& shared_test_ca();

// Points SSL_CERT_FILE at the CA's certificate (and clears SSL_CERT_DIR) for this
// process while it lives; the previous values come back afterwards.
class ScopedTrust {
 public:
  explicit ScopedTrust(const TestCa& ca);
  explicit ScopedTrust(const std::filesystem::path& cert_file);
  ~ScopedTrust();
  ScopedTrust(const ScopedTrust&) = delete;
  ScopedTrust& operator=(const ScopedTrust&) = delete;

 private:
  std::optional<std::string> old_file_;
  std::optional<std::string> old_dir_;
};

}  // namespace korvik::testing

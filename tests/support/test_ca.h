// A certificate authority for tests: a root, an intermediate under it, and
// server and client leaf certificates with chosen names and validity dates,
// all P-256, written as PEM files to a temporary folder that is removed with
// the authority. Each authority is independent, so a second one serves as
// "a CA the peer does not trust".
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel::testing {

struct LeafSpec {
  std::string common_name;
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries ("127.0.0.1", "::1")
  // Validity; the defaults make a certificate valid from an hour ago for a day.
  std::chrono::system_clock::time_point not_before = std::chrono::system_clock::now() -
                                                     std::chrono::hours(1);
  std::chrono::system_clock::time_point not_after = std::chrono::system_clock::now() +
                                                    std::chrono::hours(24);
};

// A leaf as issued: its chain (leaf, then the intermediate) and its key, as
// text and as files.
struct IssuedLeaf {
  std::string chain_pem;
  std::string key_pem;
  std::string chain_path;
  std::string key_path;
};

class TestCa {
 public:
  // Makes the root ("<name> Root") and intermediate ("<name> Intermediate")
  // and a fresh temporary folder. Aborts the test program on failure.
  explicit TestCa(std::string name = "Qel Test");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A leaf for TLS servers (serverAuth) or clients (clientAuth), signed by the
  // intermediate. Files are named after `file_stem`.
  IssuedLeaf IssueServer(const LeafSpec& spec, const std::string& file_stem = "server");
  IssuedLeaf IssueClient(const LeafSpec& spec, const std::string& file_stem = "client");

  // A leaf for both uses (serverAuth and clientAuth), like the device
  // certificates the cloud issues.
  IssuedLeaf IssueDevice(const LeafSpec& spec, const std::string& file_stem = "device");

  // A self-signed leaf, chained to nothing.
  IssuedLeaf IssueSelfSigned(const LeafSpec& spec, const std::string& file_stem = "self");

  // Signs a certificate signing request (DER) the way a device-certificate
  // service does: for the request's key, named `common_name` whatever the
  // request asks, for both uses, signed by the root itself so that the root
  // alone verifies it. Returns the certificate in DER, or "" when the request
  // does not parse. Any thread.
  std::string SignRequest(std::string_view csr_der, const std::string& common_name,
                          std::chrono::system_clock::time_point not_before,
                          std::chrono::system_clock::time_point not_after);

  const std::string& RootPem() const { return root_pem_; }
  const std::string& RootPath() const { return root_path_; }
  const std::string& IntermediatePem() const { return intermediate_pem_; }
  // The temporary folder.
  const std::string& Dir() const { return dir_; }

 private:
  struct Keys;
  IssuedLeaf Issue(const LeafSpec& spec, bool server, bool self_signed,
                   const std::string& file_stem, const char* eku = nullptr);

  std::unique_ptr<Keys> keys_;
  std::string dir_;
  std::string root_pem_;
  std::string root_path_;
  std::string intermediate_pem_;
};

}  // namespace qel::testing

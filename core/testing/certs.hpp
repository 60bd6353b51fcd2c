#pragma once
// Certificates made in memory for tests: a CA of the test's own, and server
// certificates it signs, so that TLS is tried for real and nothing on disk or
// in the system store is touched.

#include <memory>
#include <string>
#include <vector>

namespace velmo_testing {

struct Issued {
  std::string cert_pem;
  std::string key_pem;
};

class Authority {
 public:
  // A new CA (P-256 key, self-signed, valid from an hour ago for a day).
  explicit Authority(const std::string& name);
  ~Authority();
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }
  // A server certificate for these DNS names and IP addresses.
  Issued issue(const std::vector<std::string>& names, const std::vector<std::string>& ips) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string cert_pem_;
};

}  // namespace velmo_testing

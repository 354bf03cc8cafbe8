// The certificate an HTTPS endpoint of the manager serves (TLS 1.2 and later): either one
// made in memory at start (self-signed, EC P-256), or the pair of a directory as a mounted
// kubernetes.io/tls Secret gives it (tls.crt, tls.key), read again when the files change.
// OpenSSL's types stay out of this header.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

struct ssl_ctx_st;

namespace enactor::kube {

struct CertificatePair {
  std::string cert_pem;  // the certificate, then any intermediates
  std::string key_pem;
};

// A self-signed certificate valid for a year from an hour ago, for `dns_names` and
// `ip_addresses`, with a new EC P-256 key.
Result<CertificatePair> MakeSelfSignedCertificate(const std::string& common_name,
                                                  const std::vector<std::string>& dns_names,
                                                  const std::vector<std::string>& ip_addresses);

// The files of a certificate directory.
inline constexpr const char* kTlsCertFile = "tls.crt";
inline constexpr const char* kTlsKeyFile = "tls.key";

// Reads `dir`/tls.crt and `dir`/tls.key and checks that they make a usable pair.
Result<CertificatePair> ReadCertificateDir(const std::string& dir);

class ServerTls {
 public:
  static Result<std::shared_ptr<ServerTls>> FromPair(const CertificatePair& pair);
  // The pair of `dir`, checked again (by the files' inode, size and modification time)
  // each time a connection asks for the context; a changed pair that does not load keeps
  // the last good one, and is logged once.
  static Result<std::shared_ptr<ServerTls>> FromDir(const std::string& dir);
  ~ServerTls();
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;

  // The context a new connection is made from, owned by this object; the connection's
  // SSL takes a reference of its own, so that a reload does not end it. Thread-safe.
  ssl_ctx_st* Current();
  // The PEM of the certificate served now (tests).
  std::string CertificatePem();

 private:
  ServerTls();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace enactor::kube

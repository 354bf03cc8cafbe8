// Throw-away self-signed certificates for the fake servers and the tests: an EC P-256
// key and a one-day certificate that is its own CA, valid for the given DNS names and IP
// addresses. Header-only; the includer links OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace enactor::testing {

struct SelfSignedCert {
  std::string cert_pem;
  std::string key_pem;
};

namespace detail {

inline std::string BioToString(BIO* bio) {
  char* data = nullptr;
  // The BIO keeps ownership of the bytes, so they are copied before it is freed.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

inline void AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject. The context must carry it because the "hash" key
  // identifier is computed from its public key.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad certificate extension " + value);
  // The certificate takes its own copy, appended at the end for -1, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace detail

// Throws std::runtime_error when OpenSSL fails (test set-up only).
inline SelfSignedCert MakeSelfSignedCert(const std::string& common_name, const std::vector<std::string>& dns_names,
                                         const std::vector<std::string>& ip_addresses) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("EC key generation failed");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  // The mask keeps the serial non-negative and within 31 bits. A random one keeps certificates
  // with the same name from sharing issuer and serial.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(std::random_device{}() & 0x7fffffff));
  // Starting an hour in the past tolerates a peer whose clock is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24L * 3600);
  // Must come before the subject key identifier is added below, which hashes this key.
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // Issuer equal to subject makes it self-issued. The name is copied, so the CN has to be in place
  // by now.
  X509_set_issuer_name(cert.get(), name);

  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  detail::AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  detail::AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  detail::AddExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth");
  detail::AddExtension(cert.get(), NID_subject_key_identifier, "hash");
  if (!san.empty()) detail::AddExtension(cert.get(), NID_subject_alt_name, san);
  // The signature covers the names, dates, key and extensions, so it comes after all of them.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("signing failed");

  SelfSignedCert out;
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), &BIO_free);
  PEM_write_bio_X509(cb.get(), cert.get());
  out.cert_pem = detail::BioToString(cb.get());
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = detail::BioToString(kb.get());
  return out;
}

// Parses PEM text into OpenSSL objects (for servers that take X509*/EVP_PKEY*).
// The caller owns the results.
inline X509* ParseCertPem(const std::string& pem) {
  // The BIO reads the text in place without copying it, so pem has to outlive it, as it does
  // within this call.
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  // Null when the text holds no readable certificate; otherwise the caller releases it with
  // X509_free.
  return PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr);
}
// Works like ParseCertPem, with null on failure; the result is released with EVP_PKEY_free.
inline EVP_PKEY* ParseKeyPem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
}

}  // namespace enactor::testing

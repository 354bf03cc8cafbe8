/*
 * Builds OpenSSL server contexts from PEM certificate pairs and, for a pair read from a directory,
 * follows changes of its files. Each pair has to get through NewContext before it is served,
 * whether given directly, read at start or read again later. There is no watcher thread: Current
 * looks at the files' stamps on the caller's thread and rebuilds the context when they differ. A
 * pair that fails to load leaves the installed one in place. One mutex guards the context, its PEM
 * text and the stamps once the object is shared.
 */
#include "kube/runtime/server_tls.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "common/http/ca_bundle.h"
#include "common/log/logger.h"

namespace enactor::kube {
namespace {

// The free function is a template argument, so the deleter holds no state and needs no pointer
// passed at construction.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;

// The reason of OpenSSL's last error ("" when none), and the queue emptied.
std::string OpenSslReason() {
  // ERR_get_error takes the oldest entry of this thread's queue, normally the nearest to the
  // cause. The rest is dropped so that it cannot be blamed on a later call.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : fmt::format("error {:#x}", e);
}

Error OpenSslError(const std::string& what) {
  std::string reason = OpenSslReason();
  return Error(reason.empty() ? what : fmt::format("{}: {}", what, reason));
}

// The memory still belongs to the BIO and has no terminating zero, so it is copied by length.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// The certificate is passed as both issuer and subject, which fits only a self-signed one. Its
// public key must already be set, because the "hash" key identifier is computed from it.
Status AddExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return OpenSslError("certificate extension " + value);
  // X509_add_ext stores a copy (-1 appends it), so the extension is freed here whether or not that
  // worked.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return OpenSslError("certificate extension " + value);
  return OkStatus();
}

// Only ALPN's "http/1.1" is spoken; a client offering only others goes on without ALPN.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  // ALPN's wire form: a length byte, here 8, before the name. It is static because the selected
  // pointer must stay valid after the callback returns.
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  // The result has to be checked: without a common protocol the function still sets `selected`, to
  // a fallback the client did not offer.
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// A server context serving `pair`: TLS 1.2 and later, no renegotiation.
Result<CtxPtr> NewContext(const CertificatePair& pair) {
  // Errors left by earlier calls on this thread would otherwise be reported as the reason of a
  // failure below.
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return OpenSslError("creating the TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A write may return after part of the data, and a retry may pass the same bytes at another
  // address, as a caller with a growing buffer needs.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectAlpn, nullptr);

  BioPtr certs(BIO_new_mem_buf(pair.cert_pem.data(), static_cast<int>(pair.cert_pem.size())));
  // The order in the file matters: the first certificate is the server's own, those after it are
  // sent as its chain.
  X509Ptr leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
  if (!leaf) return OpenSslError("no PEM certificate in " + std::string(kTlsCertFile));
  if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) return OpenSslError("the certificate");
  while (X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    // On success the context owns `extra`; only a refused one is still ours to free. The leaf
    // differs: the context takes its own reference, and X509Ptr releases ours.
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
      X509_free(extra);
      return OpenSslError("an intermediate certificate");
    }
  }
  ERR_clear_error();  // the end of the PEM text
  BioPtr key_bio(BIO_new_mem_buf(pair.key_pem.data(), static_cast<int>(pair.key_pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return OpenSslError("no PEM private key in " + std::string(kTlsKeyFile));
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    return OpenSslError("the private key does not match the certificate");
  }
  return ctx;
}

// A certificate or key file of the mounted directory: read without blocking, only as a
// regular file.
constexpr std::int64_t kMaxPemFileBytes = std::int64_t{4} << 20;

Result<std::string> ReadFile(const std::string& path) { return http::ReadRegularFile(path, kMaxPemFileBytes); }

// What tells a changed file: its inode (a Secret's mount swaps a symbolic link), size and
// modification time.
struct FileStamp {
  // A missing file keeps these defaults, so its disappearance and its return both count as
  // changes.
  bool exists = false;
  ino_t inode = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

FileStamp Stamp(const std::string& path) {
  struct stat st {};
  FileStamp f;
  if (::stat(path.c_str(), &st) != 0) return f;
  f.exists = true;
  f.inode = st.st_ino;
  f.size = st.st_size;
  f.mtime = st.st_mtim;
  return f;
}

}  // namespace

Result<CertificatePair> MakeSelfSignedCertificate(const std::string& common_name,
                                                  const std::vector<std::string>& dns_names,
                                                  const std::vector<std::string>& ip_addresses) {
  ERR_clear_error();
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSslError("generating an EC P-256 key");
  X509Ptr cert(X509_new());
  if (!cert) return OpenSslError("creating a certificate");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return OpenSslError("a serial number");
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, so that a client whose clock runs a little behind accepts it, until
  // 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // The issuer is the subject itself, as the certificate is signed with its own key.
  X509_set_issuer_name(cert.get(), name);
  std::string san;
  // Entries are joined by commas: the DNS names "a" and "b" give "DNS:a,DNS:b".
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  for (auto [nid, value] : {std::pair<int, std::string>{NID_basic_constraints, "critical,CA:FALSE"},
                            {NID_key_usage, "critical,digitalSignature"},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_subject_key_identifier, "hash"}}) {
    if (auto s = AddExtension(cert.get(), nid, value); !s.ok()) return s.error();
  }
  if (!san.empty()) {
    if (auto s = AddExtension(cert.get(), NID_subject_alt_name, san); !s.ok()) return s.error();
  }
  // Signing comes last, since the signature covers the fields and extensions set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return OpenSslError("signing the certificate");
  CertificatePair out;
  BioPtr cb(BIO_new(BIO_s_mem()));
  BioPtr kb(BIO_new(BIO_s_mem()));
  // With no cipher given, the private key is written as unencrypted PEM.
  if (PEM_write_bio_X509(cb.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return OpenSslError("encoding the certificate");
  }
  out.cert_pem = BioText(cb.get());
  out.key_pem = BioText(kb.get());
  return out;
}

Result<CertificatePair> ReadCertificateDir(const std::string& dir) {
  CertificatePair pair;
  auto cert = ReadFile(dir + "/" + kTlsCertFile);
  if (!cert.ok()) return cert.error();
  auto key = ReadFile(dir + "/" + kTlsKeyFile);
  if (!key.ok()) return key.error();
  pair.cert_pem = std::move(*cert);
  pair.key_pem = std::move(*key);
  // The context is built only to check the pair and then dropped, so a key that does not match its
  // certificate is an error here.
  if (auto ctx = NewContext(pair); !ctx.ok()) return Error::Wrap(dir, ctx.error());
  return pair;
}

struct ServerTls::Impl {
  std::mutex mu;
  std::string dir;  // "" for a fixed pair
  CtxPtr ctx;
  std::string cert_pem;
  FileStamp cert_stamp, key_stamp;

  // Only this object's reference to the old context is dropped. Connections already made from it
  // hold their own and keep the old certificate.
  void Install(const CertificatePair& pair, CtxPtr c) {
    ctx = std::move(c);
    cert_pem = pair.cert_pem;
  }

  // With mu held: reads the pair again when either file changed since the last look.
  void Reload() {
    FileStamp c = Stamp(dir + "/" + kTlsCertFile), k = Stamp(dir + "/" + kTlsKeyFile);
    if (c == cert_stamp && k == key_stamp) return;
    // The stamps are stored before the read and even if it fails, so a bad pair is not read again
    // on each call, only after another change. A file replaced during the read differs from its
    // stamp and is picked up next time.
    cert_stamp = c;
    key_stamp = k;
    auto logger = log::Root().WithName("controller-runtime.certwatcher");
    auto pair = ReadCertificateDir(dir);
    Result<CtxPtr> next = pair.ok() ? NewContext(*pair) : Result<CtxPtr>(pair.error());
    if (!next.ok()) {
      // Logged once per change of the files; the last good pair goes on being served.
      logger.Error(next.error(), "error reading the certificate and key, keeping the last good pair", {{"dir", dir}});
      return;
    }
    Install(*pair, std::move(*next));
    logger.Info("Updated current TLS certificate", {{"dir", dir}});
  }
};

ServerTls::ServerTls() : impl_(std::make_unique<Impl>()) {}
ServerTls::~ServerTls() = default;

// Leaves `dir` empty, which keeps Current from ever looking at files.
Result<std::shared_ptr<ServerTls>> ServerTls::FromPair(const CertificatePair& pair) {
  auto ctx = NewContext(pair);
  if (!ctx.ok()) return ctx.error();
  std::shared_ptr<ServerTls> tls(new ServerTls());
  tls->impl_->Install(pair, std::move(*ctx));
  return tls;
}

Result<std::shared_ptr<ServerTls>> ServerTls::FromDir(const std::string& dir) {
  // Stamped before the read: a file replaced in between then looks changed at the first Current,
  // instead of the older pair being taken for the new one.
  FileStamp c = Stamp(dir + "/" + kTlsCertFile), k = Stamp(dir + "/" + kTlsKeyFile);
  auto pair = ReadCertificateDir(dir);
  if (!pair.ok()) return pair.error();
  auto tls = FromPair(*pair);
  if (!tls.ok()) return tls.error();
  (*tls)->impl_->dir = dir;
  (*tls)->impl_->cert_stamp = c;
  (*tls)->impl_->key_stamp = k;
  return tls;
}

// With a directory set, each call costs two stat calls under the lock, and a changed pair is read
// and parsed before it returns. The pointer is borrowed; the caller must not free it.
ssl_ctx_st* ServerTls::Current() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->dir.empty()) impl_->Reload();
  return impl_->ctx.get();
}

// Does not look at the files itself: it returns the pair last installed, which changes only
// through Current.
std::string ServerTls::CertificatePem() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->cert_pem;
}

}  // namespace enactor::kube

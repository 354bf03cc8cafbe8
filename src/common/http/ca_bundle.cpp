/*
 * Loads PEM trust anchors and keeps a file-backed bundle up to date. A load goes through a bounded
 * read of a regular file and then a check of its certificate blocks, and text that fails either
 * step is not returned. The file object remembers the identity of the file it last looked at, and
 * each request for the bundle compares that with the disk and re-reads only on a difference. A
 * failed reload leaves the previous bundle in place. The mutex guards the bundle, the identity and
 * the read count.
 */
#include "common/http/ca_bundle.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace enactor::http {

namespace {

// The system's wording of an errno, lower-cased as the platform prints it.
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool IsCertificateBlock(const char* name) {
  return std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0 ||
         std::strcmp(name, PEM_STRING_X509_OLD) == 0;
}

// Widened before multiplying, so that the product is computed in 64 bits.
std::int64_t Nanos(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

Status CheckPemBundle(std::string_view pem) {
  // The memory BIO takes an int length and treats a negative one as a NUL-terminated string, so an
  // oversized view must not reach the cast.
  if (pem.size() > static_cast<size_t>(INT_MAX)) return Error("the bundle is too large");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return Error("cannot allocate memory for the bundle");
  // The loop's end is recognised by the last queued error, so an old entry must not be mistaken
  // for it.
  ERR_clear_error();
  int certificates = 0;
  Status result = OkStatus();
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Block by block without decoding keys, so that no block of another kind (an encrypted
    // key pasted by mistake) is acted on.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 0) {
      // PEM_read_bio returns 0 both at the end of the text and on a damaged block; only "no start
      // line" means that no further block begins.
      unsigned long err = ERR_peek_last_error();
      bool at_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
      if (!at_end) {
        result = Error(certificates == 0 ? std::string("malformed PEM block")
                                         : fmt::format("malformed PEM block after certificate {}", certificates));
      }
      break;
    }
    bool is_cert = IsCertificateBlock(name);
    bool parsed = false;
    if (is_cert) {
      // The d2i functions advance the pointer they are given; a copy keeps data valid for the free
      // below.
      const unsigned char* p = data;
      // A "TRUSTED CERTIFICATE" carries trust settings after the certificate.
      X509* cert =
          std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0 ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len);
      parsed = cert != nullptr;
      X509_free(cert);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (is_cert) {
      // Counted before the parse result is looked at, so the number in the error is the block's
      // 1-based position among certificates.
      ++certificates;
      if (!parsed) {
        result = Error(fmt::format("certificate {} cannot be parsed", certificates));
        break;
      }
    }
  }
  // The thread's OpenSSL error queue is shared with the TLS library's own calls.
  ERR_clear_error();
  if (!result.ok()) return result;
  if (certificates == 0) return Error("no PEM certificate found");
  return OkStatus();
}

Result<std::string> ReadRegularFile(const std::string& path, std::int64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error(fmt::format("open {}: {}", path, ErrnoText(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Error(fmt::format("stat {}: {}", path, ErrnoText(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format("read {}: not a regular file", path));
  }
  // Refuses a large file before reading any of it; the check in the loop covers a file that grows
  // meanwhile, and a size exactly at max_bytes passes.
  if (static_cast<std::int64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return Error(fmt::format("read {}: larger than {} bytes", path, max_bytes));
  }
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error(fmt::format("read {}: {}", path, ErrnoText(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (static_cast<std::int64_t>(text.size()) > max_bytes) {
      ::close(fd);
      return Error(fmt::format("read {}: larger than {} bytes", path, max_bytes));
    }
  }
  ::close(fd);
  return text;
}

Result<std::string> ReadCaBundleFile(const std::string& path) {
  auto read = ReadRegularFile(path, kMaxCaBundleBytes);
  if (!read.ok()) return read.error();
  std::string text = std::move(*read);
  if (auto s = CheckPemBundle(text); !s.ok())
    return Error::Wrap(fmt::format("{} is not a PEM CA bundle", path), s.error());
  return text;
}

CaBundleFile::CaBundleFile(std::string path, std::string pem) : path_(std::move(path)), pem_(std::move(pem)) {}

Result<std::shared_ptr<CaBundleFile>> CaBundleFile::Open(std::string path) {
  // Looked at before the read: a change during the read is seen by the next Current().
  auto id = Stat(path);
  auto pem = ReadCaBundleFile(path);
  if (!pem.ok()) return pem.error();
  auto file = std::make_shared<CaBundleFile>(std::move(path), std::move(*pem));
  // Set without the lock, since no other thread has the object yet.
  file->seen_ = id;
  file->reads_ = 1;
  return file;
}

std::optional<CaBundleFile::FileId> CaBundleFile::Stat(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link switched to another file shows that file's inode. A
  // file that cannot be looked at gives nullopt.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileId id;
  id.dev = static_cast<std::uint64_t>(st.st_dev);
  id.ino = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::int64_t>(st.st_size);
  id.mtime_ns = Nanos(st.st_mtim);
  id.ctime_ns = Nanos(st.st_ctim);
  return id;
}

CaBundleFile::Snapshot CaBundleFile::Current() {
  auto id = Stat(path_);
  // Held through the re-read, so other callers wait for it instead of seeing a new identity with
  // the old bundle.
  std::lock_guard<std::mutex> lock(mu_);
  // Two empty values compare equal, so a file that stays missing is reported once, not on every
  // call.
  if (id == seen_) return {pem_, std::nullopt};
  // Recorded before the read and kept if it fails: the same bad file is not read again until its
  // identity changes.
  seen_ = id;
  auto pem = ReadCaBundleFile(path_);
  if (!pem.ok()) return {pem_, pem.error()};
  pem_ = std::move(*pem);
  ++reads_;
  return {pem_, std::nullopt};
}

int CaBundleFile::Reads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reads_;
}

}  // namespace enactor::http

// Trust anchors given as PEM text: the check a CA bundle passes before a client trusts it
// (TlsOptions::ca_pem), and a bundle file that is read again when it changes on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace enactor::http {

// The largest CA bundle file read: 8 MiB (a system bundle is a few hundred KiB).
inline constexpr std::int64_t kMaxCaBundleBytes = std::int64_t{8} << 20;

// Succeeds when `pem` holds at least one X.509 certificate in PEM form ("CERTIFICATE",
// "TRUSTED CERTIFICATE" or "X509 CERTIFICATE" blocks) and every certificate block parses.
// Text outside the blocks and blocks of other kinds are ignored, as the TLS library does.
// The error never quotes the text: "no PEM certificate found", "certificate 2 cannot be
// parsed", "malformed PEM block after certificate 1".
Status CheckPemBundle(std::string_view pem);

// Reads a file named by a flag, a kubeconfig or a Secret mount: opened without blocking
// (O_NONBLOCK, so that a FIFO or a device never holds the caller), and only when it is a
// regular file of at most `max_bytes` (symbolic links are followed, as a mounted Secret needs).
// Errors name the path and the cause ("read /x: not a regular file"), never the content.
Result<std::string> ReadRegularFile(const std::string& path, std::int64_t max_bytes);

// Reads `path` (as ReadRegularFile, at most kMaxCaBundleBytes) and checks it with CheckPemBundle. Errors name the path
// and the cause
// ("open /etc/ca.pem: no such file or directory"), never the content.
Result<std::string> ReadCaBundleFile(const std::string& path);

// A CA bundle file given once at start (a flag) and read again whenever it changes: on each
// Current() its device, inode, size and change and modification times are compared with
// those of the last read, so that a replaced file (a mounted ConfigMap or Secret swaps a
// symbolic link; an editor writes a new file) is picked up by the next client made from it.
// Thread-safe.
class CaBundleFile {
 public:
  // Reads and checks the file now.
  static Result<std::shared_ptr<CaBundleFile>> Open(std::string path);

  struct Snapshot {
    std::string pem;  // the bundle to trust: the last one that was read and checked
    // Set on the call that found the file changed but could not use it (missing, unreadable,
    // not a PEM bundle): the last good bundle stays in use, and the file is tried again when
    // it changes once more.
    std::optional<Error> reload_error;
  };
  Snapshot Current();

  const std::string& path() const { return path_; }
  // Successful reads so far, the one of Open included (tests).
  int Reads() const;

  CaBundleFile(std::string path, std::string pem);  // use Open

 private:
  struct FileId {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = -1;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileId&) const = default;
  };
  static std::optional<FileId> Stat(const std::string& path);

  const std::string path_;
  mutable std::mutex mu_;
  std::string pem_;             // guarded by mu_
  std::optional<FileId> seen_;  // the file as last looked at (read or not); guarded by mu_
  int reads_ = 0;               // guarded by mu_
};

}  // namespace enactor::http

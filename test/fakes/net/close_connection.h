// Ends a connection a fake server is serving at once, with no answer: the client reads the
// end of the stream where it waits for the status line, as when a server or a proxy between
// goes away after the request was sent. Header-only, for both fakes.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

namespace enactor::fakes {

// The port of a socket address (IPv4 or IPv6), -1 for another family.
inline int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Shuts down this process's socket of the connection from `peer_port` to `local_port`
// (found among the open descriptors) for reading and writing. The server's own writes of an
// answer then fail: SIGPIPE is blocked on the calling thread (the server thread serving the
// request) so that they fail with EPIPE instead of ending the process. False when no such
// connection is open.
inline bool CloseConnection(int local_port, int peer_port) {
  // One scan at a time in the process: kube-sim's and the Stratum fake's may run at once, and
  // one's closedir would end a descriptor the other is looking at.
  static std::mutex scanning;
  std::lock_guard<std::mutex> lock(scanning);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool closed = false;
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = std::atoi(e->d_name);
    struct stat st {};
    if (fd == own || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof(local), pl = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || PortOf(local) != local_port) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || PortOf(peer) != peer_port) continue;
    shutdown(fd, SHUT_RDWR);
    closed = true;
    break;
  }
  closedir(dir);
  return closed;
}

}  // namespace enactor::fakes

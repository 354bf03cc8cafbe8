/*
 * Turns text and socket addresses into one 16-byte form and compares them there, so a single
 * prefix match serves both IPv4 and IPv6. The parsers set v4 for IPv4 and IPv4-mapped input alike,
 * and the other functions choose their branch by that flag, so it must agree with the bytes.
 * ParseCidr and ParseNetwork produce the networks that CidrContains tests addresses against.
 */
#include "common/http/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

namespace enactor::http {

std::optional<Ip> ParseIp(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  Ip ip;
  // IPv4 is parsed into its own buffer, so ip.bytes is still zero when the mapped prefix is filled
  // in around it.
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

std::optional<Ip> IpFromSockaddr(const sockaddr* addr) {
  if (addr == nullptr) return std::nullopt;
  Ip ip;
  if (addr->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copying avoids reading through a pointer of another type or alignment; the caller's buffer
    // must hold the whole structure for its family.
    std::memcpy(&in, addr, sizeof in);
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &in.sin_addr, 4);
    return ip;
  }
  if (addr->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    std::memcpy(ip.bytes.data(), &in6.sin6_addr, 16);
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

std::string IpString(const Ip& ip) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ip.v4) {
    inet_ntop(AF_INET, ip.bytes.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, ip.bytes.data(), buf, sizeof buf);
  }
  return buf;
}

bool IsLoopback(const Ip& ip) {
  if (ip.v4) return ip.bytes[12] == 127;
  static const std::array<unsigned char, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoop;
}

std::optional<IpNetwork> ParseCidr(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = ParseIp(s.substr(0, slash));
  if (!ip) return std::nullopt;
  std::string_view bits_text = s.substr(slash + 1);
  // At most three digits keeps the value at 999 or below, so the sum can't overflow before the
  // range check.
  if (bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  int max = ip->v4 ? 32 : 128;
  if (bits > max) return std::nullopt;
  return std::make_pair(*ip, ip->v4 ? bits + 96 : bits);
}

std::optional<IpNetwork> ParseNetwork(std::string_view s) {
  if (s.find('/') != std::string_view::npos) return ParseCidr(s);
  auto ip = ParseIp(s);
  if (!ip) return std::nullopt;
  return std::make_pair(*ip, 128);
}

bool CidrContains(const IpNetwork& net, const Ip& ip) {
  // Without this check "::/0" would also contain every IPv4 address.
  if (net.first.v4 != ip.v4) return false;
  int bits = net.second;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((net.first.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace enactor::http

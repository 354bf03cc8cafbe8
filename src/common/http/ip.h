// IP addresses and networks as the HTTP client's pieces compare them (the proxy rule, the
// address guard). Not a general address library.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sockaddr;

namespace enactor::http {

// An address in 16-byte form; IPv4 is held as ::ffff:a.b.c.d, so an IPv4-mapped IPv6
// address and the IPv4 address it maps are the same value.
struct Ip {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

// "10.0.0.1", "::1", "[fd00::1]"; nullopt otherwise.
std::optional<Ip> ParseIp(std::string_view text);

// The address of a socket address of family AF_INET or AF_INET6.
std::optional<Ip> IpFromSockaddr(const sockaddr* addr);

// The usual text form: "169.254.169.254", "fd00:ec2::254" (IPv4 and IPv4-mapped as a.b.c.d).
std::string IpString(const Ip& ip);

bool IsLoopback(const Ip& ip);

// A network: its address and prefix length counted over the 16-byte form (an IPv4 /16 is 112).
using IpNetwork = std::pair<Ip, int>;

// "10.0.0.0/8", "fd00::/64"; nullopt otherwise.
std::optional<IpNetwork> ParseCidr(std::string_view s);

// A CIDR, or one address taken as a network of just that address.
std::optional<IpNetwork> ParseNetwork(std::string_view s);

// IPv4 networks hold IPv4 (and IPv4-mapped) addresses only, IPv6 networks IPv6 ones only.
bool CidrContains(const IpNetwork& net, const Ip& ip);

}  // namespace enactor::http

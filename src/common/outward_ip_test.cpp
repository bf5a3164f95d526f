#include "common/outward_ip.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace quillet::common {
namespace {

TEST(OutwardIp, IsAnIpv4AddressAndCached) {
  // Without a route the probe falls back to loopback; either way an address.
  const std::string& ip = local_outward_ip();
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
  EXPECT_NE(ip, "0.0.0.0");
  EXPECT_EQ(&local_outward_ip(), &ip);
  EXPECT_EQ(probe_outward_ip(), ip);
}

}  // namespace
}  // namespace quillet::common

#pragma once
// The machine's own IPv4 address on its default outward route, as other
// machines on the network reach it (runner addresses, the TLS identity).
#include <string>

namespace quillet::common {

// Worked out once per process: a UDP socket "connected" to a public address
// (nothing is sent; it only selects the route) reports its local address.
// "127.0.0.1" when any step fails.
const std::string& local_outward_ip();

// The same probe, uncached (tests).
std::string probe_outward_ip();

}  // namespace quillet::common

#pragma once
// Pending MCP tool-call approvals: the waiting tool loop registers an id
// and waits on its receiver; `POST /api/mcp-approvals/{id}` delivers the
// decision once.
#include <map>
#include <mutex>
#include <string>

#include "concurrency/channel.hpp"

namespace quillet::runner {

class ApprovalRegistry {
 public:
  // Registers `id` (replacing an older entry of that id); the decision
  // arrives on the returned receiver.
  concurrency::Receiver<bool> register_pending(const std::string& id);
  // Removes the id's entry and delivers `approve`; true only when an entry
  // existed and its waiter still listened.
  bool resolve_approval(const std::string& id, bool approve);
  std::size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, concurrency::Sender<bool>> pending_;
};

}  // namespace quillet::runner

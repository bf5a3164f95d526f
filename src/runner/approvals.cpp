#include "runner/approvals.hpp"

namespace quillet::runner {

concurrency::Receiver<bool> ApprovalRegistry::register_pending(const std::string& id) {
  auto [tx, rx] = concurrency::channel<bool>();
  std::lock_guard lock(mutex_);
  pending_.insert_or_assign(id, std::move(tx));
  return std::move(rx);
}

bool ApprovalRegistry::resolve_approval(const std::string& id, bool approve) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  auto sender = std::move(it->second);
  pending_.erase(it);
  return sender.send(approve).has_value();
}

std::size_t ApprovalRegistry::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

}  // namespace quillet::runner

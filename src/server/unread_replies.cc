// The unread-reply ledger: shared buffers counted once, the longest-stalled connections closed
// past the budget.
#include "server/unread_replies.h"

namespace tessaly {

UnreadReplies::Account::Account(UnreadReplies& ledger, std::weak_ptr<Unread> conn)
    : ledger_(&ledger) {
  MutexLock lock(ledger.mu_);
  Entry entry;
  entry.conn = std::move(conn);
  // A list, because entry_ must stay valid while other accounts come and go.
  entry_ = ledger.entries_.insert(ledger.entries_.end(), std::move(entry));
}

// Leaves held_ alone, so kept parts must be dropped before the account goes.
UnreadReplies::Account::~Account() {
  if (ledger_ == nullptr) return;
  MutexLock lock(ledger_->mu_);
  if (entry_->asked) ledger_->asked_ -= entry_->unsent;
  ledger_->entries_.erase(entry_);
}

void UnreadReplies::Account::keep(std::size_t unsent, const SharedBytes* shared) {
  if (ledger_ == nullptr) return;
  // Outlives the lock below: releasing a last reference under mu_ could destroy an account, whose
  // destructor takes mu_.
  std::vector<std::shared_ptr<Unread>> asked;
  {
    MutexLock lock(ledger_->mu_);
    if (shared == nullptr) {
      ledger_->held_ += unsent;
    } else if (++ledger_->shared_[shared->get()] == 1) {
      // The first reference counts the whole buffer, even if only part of it is to be sent; later
      // ones add nothing.
      ledger_->held_ += (*shared)->size();
    }
    // A reply that begins to wait counts as stalled from now.
    if (entry_->unsent == 0) entry_->lastProgress = std::chrono::steady_clock::now();
    entry_->unsent += unsent;
    if (entry_->asked) ledger_->asked_ += unsent;
    ledger_->overBudgetLocked(asked);
  }
  // Asked outside the lock: a connection may act at once.
  for (auto& conn : asked) conn->closeUnread();
}

void UnreadReplies::Account::drop(std::size_t copied, const SharedBytes* shared,
                                  std::size_t unsentLeft) {
  if (ledger_ == nullptr) return;
  MutexLock lock(ledger_->mu_);
  if (shared == nullptr) {
    ledger_->held_ -= copied;
  } else if (auto it = ledger_->shared_.find(shared->get()); --it->second == 0) {
    ledger_->held_ -= (*shared)->size();
    ledger_->shared_.erase(it);
  }
  entry_->unsent -= unsentLeft;
  if (entry_->asked) ledger_->asked_ -= unsentLeft;
}

void UnreadReplies::Account::sent(std::size_t bytes) {
  // Zero bytes must not count as progress, which would make a stalled client look fresh.
  if (ledger_ == nullptr || bytes == 0) return;
  MutexLock lock(ledger_->mu_);
  entry_->unsent -= bytes;
  if (entry_->asked) ledger_->asked_ -= bytes;
  entry_->lastProgress = std::chrono::steady_clock::now();
}

std::size_t UnreadReplies::held() const {
  MutexLock lock(mu_);
  return held_;
}

// Marking a victim raises asked_ and leaves held_ as it is. With a budget of 100 and 180 held,
// victims with 50 and then 40 unsent bring the rest to 130 and then 90, which ends the loop.
// asked_ can exceed held_, as two connections may wait on one shared buffer; hence the min.
void UnreadReplies::overBudgetLocked(std::vector<std::shared_ptr<Unread>>& out) {
  if (budget_ == 0) return;
  // What the connections already asked still hold goes once they close.
  while (held_ > budget_ && held_ - std::min(held_, asked_) > budget_) {
    auto victim = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->asked || it->unsent == 0) continue;
      if (victim == entries_.end() || it->lastProgress < victim->lastProgress) victim = it;
    }
    if (victim == entries_.end()) return;
    victim->asked = true;
    asked_ += victim->unsent;
    // An expired connection needs no call, but its entry stays marked until its account goes.
    if (auto conn = victim->conn.lock()) out.push_back(std::move(conn));
  }
}

}  // namespace tessaly

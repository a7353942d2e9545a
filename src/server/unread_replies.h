// The reply bytes held for clients that have not taken them, across all connections, within one
// budget.
#ifndef TESSALY_SERVER_UNREAD_REPLIES_H_
#define TESSALY_SERVER_UNREAD_REPLIES_H_

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/shared_bytes.h"

namespace tessaly {

// What the ledger can ask of a connection that holds reply bytes.
class Unread {
 public:
  virtual ~Unread() = default;
  // Ends the connection without sending the rest of its reply; callable
  // from any thread.
  virtual void closeUnread() = 0;
};

// Thread-safe. Counts the memory that replies keep for their clients: a
// shared buffer once however many replies refer to it (a cached picture
// sent to a thousand clients is held once), copied bytes as they are. When
// the total passes the budget, the connections that have gone longest
// without their client taking a byte are closed until what the others hold
// fits.
class UnreadReplies {
  struct Entry {
    std::weak_ptr<Unread> conn;
    std::size_t unsent = 0;  // bytes its kept reply parts still have to send
    std::chrono::steady_clock::time_point lastProgress{};
    bool asked = false;  // asked to close, not yet gone
  };

 public:
  // `budgetBytes` 0: no bound.
  explicit UnreadReplies(std::size_t budgetBytes) : budget_(budgetBytes) {}
  UnreadReplies(const UnreadReplies&) = delete;
  UnreadReplies& operator=(const UnreadReplies&) = delete;

  // One connection's part. Unattached (default-made), it counts nothing.
  class Account {
   public:
    Account() = default;
    Account(UnreadReplies& ledger, std::weak_ptr<Unread> conn);
    ~Account();
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // A reply part of `unsent` bytes is kept: referring to `*shared`, or
    // copied when `shared` is null.
    void keep(std::size_t unsent, const SharedBytes* shared);
    // A kept part goes, `unsentLeft` of its bytes never sent: its copy of
    // `copied` bytes, or its reference to `*shared`.
    void drop(std::size_t copied, const SharedBytes* shared, std::size_t unsentLeft);
    // The client took `bytes` of the kept parts.
    void sent(std::size_t bytes);

   private:
    UnreadReplies* ledger_ = nullptr;
    std::list<Entry>::iterator entry_;
  };

  std::size_t budget() const { return budget_; }
  // The bytes held now, each shared buffer counted once.
  std::size_t held() const;

 private:
  // Asks the connections that have waited longest to close
  // until what the others hold fits the budget; the asked go into `out`.
  void overBudgetLocked(std::vector<std::shared_ptr<Unread>>& out) REQUIRES(mu_);

  const std::size_t budget_;
  mutable Mutex mu_;
  std::list<Entry> entries_ GUARDED_BY(mu_);
  // How many kept parts refer to each shared buffer.
  std::unordered_map<const std::string*, std::size_t> shared_ GUARDED_BY(mu_);
  std::size_t held_ GUARDED_BY(mu_) = 0;
  std::size_t asked_ GUARDED_BY(mu_) = 0;  // what the connections asked to close have unsent
};

}  // namespace tessaly

#endif  // TESSALY_SERVER_UNREAD_REPLIES_H_

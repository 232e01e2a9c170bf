#pragma once

#include <atomic>
#include <cstddef>

namespace app::http {

// An amount that any thread may draw on, up to a ceiling.
class Budget {
 public:
  explicit Budget(std::size_t ceiling) : ceiling_(ceiling) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  std::size_t ceiling() const { return ceiling_; }

  // False, and nothing drawn, when `amount` would pass the ceiling.
  bool draw(std::size_t amount) {
    std::size_t used = used_.load();
    do {
      if (amount > ceiling_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + amount));
    return true;
  }
  void give_back(std::size_t amount) { used_ -= amount; }

 private:
  const std::size_t ceiling_;
  std::atomic<std::size_t> used_{0};
};

// What one transfer holds of a budget. It goes back once, when the first of
// the transfer's ends comes, on whichever thread that is; the budget must
// outlive the share.
class BudgetShare {
 public:
  explicit BudgetShare(Budget& budget) : budget_(budget) {}
  ~BudgetShare() { end(); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  bool draw(std::size_t amount) {
    if (!budget_.draw(amount)) return false;
    held_ += amount;
    return true;
  }
  void end() {
    if (std::size_t held = held_.exchange(0)) budget_.give_back(held);
  }

 private:
  Budget& budget_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace app::http

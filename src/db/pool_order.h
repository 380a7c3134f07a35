#pragma once
// Order keys of the pool's submissions: at most one submission of a key is under
// way (waiting for a connection or running) at a time; the others of the key are
// parked here, in submission order, until the one ahead of them has its last
// outcome. Internal to src/db. One thread at a time (the pool's mutex guards it).

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace db::pool_detail {

template <class Item>
class OrderGate {
 public:
  // True when the key was free: it is now held, and the caller goes on with the
  // item. False: the item is moved in and parked behind the key's holder.
  bool enter(const std::string& key, Item& item) {
    auto [it, fresh] = keys_.try_emplace(key);
    if (fresh) return true;
    it->second.parked.push_back(std::move(item));
    ++parked_;
    return false;
  }

  // The key's holder has ended: the next item parked for it, which now holds the
  // key, or none (the key is free again).
  std::optional<Item> leave(const std::string& key) {
    auto it = keys_.find(key);
    if (it == keys_.end()) return std::nullopt;
    Parked& p = it->second;
    if (p.head == p.parked.size()) {
      keys_.erase(it);
      return std::nullopt;
    }
    Item next = std::move(p.parked[p.head++]);
    --parked_;
    if (p.head == p.parked.size()) {
      p.parked.clear();
      p.head = 0;
    }
    return next;
  }

  // Every parked item, oldest of each key first; the keys are forgotten.
  std::vector<Item> takeAll() {
    std::vector<Item> out;
    for (auto& [key, p] : keys_) {
      for (std::size_t i = p.head; i < p.parked.size(); ++i) out.push_back(std::move(p.parked[i]));
    }
    keys_.clear();
    parked_ = 0;
    return out;
  }

  std::size_t parked() const { return parked_; }
  std::size_t held() const { return keys_.size(); }

 private:
  // A vector, not a deque: most keys never park anything, and an empty deque
  // still allocates.
  struct Parked {
    std::vector<Item> parked;
    std::size_t head = 0;  // the next to leave
  };
  std::unordered_map<std::string, Parked> keys_;  // present: held
  std::size_t parked_ = 0;
};

}  // namespace db::pool_detail

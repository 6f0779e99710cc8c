#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/stall.h"

namespace base {

// A first-in first-out queue between one producing and one consuming thread that holds at most
// `capacity` items: Push() waits while it is full, so a producer that runs ahead is held back
// instead of growing the queue. Close() ends it: Pop() then returns what is left, then nullopt.
// Thread-safe.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room (told to base::Stalling), then appends `item`. Pushing after Close() is a
  // programming error.
  void Push(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    if (items_.size() >= capacity_) {
      Stalling(true);
      not_full_.wait(lock, [this] { return items_.size() < capacity_; });
      Stalling(false);
    }
    items_.push_back(std::move(item));
    not_empty_.notify_one();
  }

  // Waits for an item; nullopt once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // An item if one is there, without waiting.
  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  // Items that Push() takes now without waiting. Only the producer adds items, so for it the
  // room can only grow until it pushes again.
  size_t room() const {
    std::lock_guard<std::mutex> lock(mu_);
    return capacity_ - items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace base

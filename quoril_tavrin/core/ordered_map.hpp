#pragma once
// A small insertion-ordered map: the order of keys is part of many results
// (queries over documents, loss weights, metric summaries). Setting a present
// key replaces its value in place.

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quoril_tavrin/core/errors.hpp"

namespace quoril_tavrin::core {

template <class K, class V, class Hash = std::hash<K>>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> items) {
    for (const auto& [k, v] : items) set(k, v);
  }

  /// The value under `key`, inserted default-constructed at the end when absent.
  V& operator[](const K& key) {
    auto it = index_.find(key);
    if (it != index_.end()) return items_[it->second].second;
    index_.emplace(key, items_.size());
    items_.emplace_back(key, V{});
    return items_.back().second;
  }

  /// Sets `key` to `value`: a present key keeps its position.
  void set(const K& key, V value) { (*this)[key] = std::move(value); }

  bool contains(const K& key) const { return index_.count(key) != 0; }

  /// Throws: KeyError (without a printed key; callers that need one check `contains` first).
  const V& at(const K& key) const {
    auto it = index_.find(key);
    if (it == index_.end()) throw KeyError("key not found");
    return items_[it->second].second;
  }
  V& at(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) throw KeyError("key not found");
    return items_[it->second].second;
  }

  /// Pointer to the value under `key`, or null.
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(items_.size());
    for (const auto& item : items_) out.push_back(item.first);
    return out;
  }

  bool operator==(const OrderedMap& other) const { return items_ == other.items_; }

 private:
  std::vector<value_type> items_;
  std::unordered_map<K, std::size_t, Hash> index_;
};

}  // namespace quoril_tavrin::core

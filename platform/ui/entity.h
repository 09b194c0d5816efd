// Entities: state objects owned by the app and reached through handles. Entity<T> is
// a strong handle (shared ownership), WeakEntity<T> upgrades only while a strong
// handle exists. All access goes through the app so effects can be deferred.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>

#include "platform/os/panic.h"

namespace korvik::ui {

class App;
template <typename T>
class Context;

using EntityId = uint64_t;

struct EntityCellBase {
  EntityId id = 0;
  bool updating = false;
  // Told when the entity is gone, so the app drops handlers keyed on it.
  std::function<void(EntityId)> on_release;
  virtual ~EntityCellBase() {
    if (on_release) on_release(id);
  }
};

template <typename T>
struct EntityCell final : EntityCellBase {
  std::optional<T> value;
  ~EntityCell() override { value.reset(); }
};

template <typename T>
class WeakEntity;

template <typename T>
class Entity {
 public:
  Entity() = default;
  explicit Entity(std::shared_ptr<EntityCell<T>> cell) : cell_(std::move(cell)) {}

  EntityId id() const { return cell_ ? cell_->id : 0; }
  explicit operator bool() const { return cell_ != nullptr; }
  WeakEntity<T> downgrade() const { return WeakEntity<T>(cell_); }

  // Runs f(T&, Context<T>&); effects it causes run when the outermost update ends.
  template <typename F>
  decltype(auto) update(App& app, F&& f) const;
  const T& read(const App&) const { return *cell_->value; }
  // Direct access for code that already holds the app (tests, renders of children).
  T& get_unchecked() const { return *cell_->value; }

  const std::shared_ptr<EntityCell<T>>& cell() const { return cell_; }
  friend bool operator==(const Entity& a, const Entity& b) { return a.cell_ == b.cell_; }

 private:
  std::shared_ptr<EntityCell<T>> cell_;
};

template <typename T>
class WeakEntity {
 public:
  WeakEntity() = default;
  explicit WeakEntity(const std::shared_ptr<EntityCell<T>>& cell)
      : cell_(cell), id_(cell ? cell->id : 0) {}
  std::optional<Entity<T>> upgrade() const {
    auto c = cell_.lock();
    if (!c || !c->value) return std::nullopt;
    return Entity<T>(std::move(c));
  }
  EntityId id() const { return id_; }
  // Updates the entity if it still exists; returns whether it did.
  template <typename F>
  bool update(App& app, F&& f) const {
    auto e = upgrade();
    if (!e) return false;
    e->update(app, std::forward<F>(f));
    return true;
  }

 private:
  std::weak_ptr<EntityCell<T>> cell_;
  EntityId id_ = 0;
};

// A handler registration that ends when this object is destroyed.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) end(), alive_ = std::move(o.alive_);
    return *this;
  }
  ~Subscription() { end(); }
  // Keeps the handler for the life of whatever it refers to.
  void detach() { alive_.reset(); }
  void end() {
    if (alive_) *alive_ = false;
    alive_.reset();
  }

 private:
  std::shared_ptr<bool> alive_;
};

[[noreturn]] inline void entity_reentered(EntityId id) {
  os::panic("korvik ui: entity " + std::to_string(id) +
            " updated while it is already being updated");
}

}  // namespace korvik::ui

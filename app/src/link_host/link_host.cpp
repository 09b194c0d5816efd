#include "app/src/link_host/link_host.h"

#include <utility>

namespace korvik {

void LinkHost::set_ui_notifier(UiNotifier notifier) {
  std::lock_guard lock(notifier_mutex_);
  notifier_ = std::move(notifier);
}

void LinkHost::set_account(bool signed_in, std::optional<std::string> machine_id,
                           std::optional<std::string> link_slot) {
  std::optional<HostAccount> account;
  if (signed_in && machine_id && link_slot)
    account = HostAccount{std::move(*machine_id), std::move(*link_slot)};
  std::lock_guard lock(state_mutex_);
  if (!account) relink_requested_ = false;
  account_ = std::move(account);
  ++account_updates_;
}

std::optional<HostIdentity> LinkHost::identity() const {
  std::lock_guard lock(state_mutex_);
  return running_;
}

void LinkHost::trust_phone(const std::string& account_id, const std::string& link_slot,
                           link::TrustedPhone phone) {
  std::lock_guard lock(state_mutex_);
  trust_changes_.push_back({account_id, link_slot, std::move(phone), true});
}

void LinkHost::untrust_phone(const std::string& account_id, const std::string& link_slot,
                             const crypto::Bytes32& key) {
  link::TrustedPhone phone;
  phone.key = key;
  std::lock_guard lock(state_mutex_);
  trust_changes_.push_back({account_id, link_slot, std::move(phone), false});
}

void LinkHost::host_started(HostIdentity identity) {
  {
    std::lock_guard lock(state_mutex_);
    running_ = std::move(identity);
  }
  notify(LinkNotice::StatusChanged);
}

void LinkHost::host_stopped() {
  {
    std::lock_guard lock(state_mutex_);
    running_.reset();
  }
  notify(LinkNotice::StatusChanged);
}

void LinkHost::registration_failed(std::string_view code) {
  bool relink = false;
  {
    std::lock_guard lock(state_mutex_);
    running_.reset();
    if ((code == "not_registered" || code == "link_slot_mismatch") && !relink_requested_) {
      relink_requested_ = true;
      relink = true;
    }
  }
  notify(LinkNotice::StatusChanged);
  notify(relink ? LinkNotice::RegisterMachine : LinkNotice::RefreshMachines);
}

std::optional<HostAccount> LinkHost::account() const {
  std::lock_guard lock(state_mutex_);
  return account_;
}

std::uint32_t LinkHost::account_updates() const {
  std::lock_guard lock(state_mutex_);
  return account_updates_;
}

bool LinkHost::relink_requested() const {
  std::lock_guard lock(state_mutex_);
  return relink_requested_;
}

std::vector<LinkHost::TrustChange> LinkHost::trust_changes() const {
  std::lock_guard lock(state_mutex_);
  return trust_changes_;
}

void LinkHost::notify(LinkNotice notice) {
  UiNotifier notifier;
  {
    std::lock_guard lock(notifier_mutex_);
    notifier = notifier_;
  }
  if (notifier) notifier(notice);
}

}  // namespace korvik

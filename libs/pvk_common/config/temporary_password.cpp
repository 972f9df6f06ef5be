/*
 * Builds one-time passwords from the options and keeps the current one in a single slot guarded by
 * a reader/writer lock. Readers copy the text under a shared lock, and an update replaces it under
 * the exclusive one, so neither sees a half-written string.
 */
#include "libs/pvk_common/config/temporary_password.h"

#include <mutex>
#include <shared_mutex>

#include "libs/pvk_common/config/config.h"
#include "libs/pvk_common/config/permanent_password.h"

namespace pvk_common::password_security {

namespace {

constexpr std::string_view kDigits = "0123456789";

struct Slot {
  std::shared_mutex mu;
  std::string password = generate_temporary_password();
};

// The static is built once, on the first call, even with several threads, so the options are read
// then and not at program start.
Slot& temporary_password_slot() {
  static Slot slot;
  return slot;
}

}  // namespace

std::string generate_temporary_password() {
  const std::string length_option = config::Config::get_option("temporary-password-length");
  size_t length = 6;
  if (length_option == "8") {
    length = 8;
  } else if (length_option == "10") {
    length = 10;
  }
  const bool digits = config::Config::get_option("allow-numeric-one-time-password") == "Y";
  return config::random_string(length, digits ? kDigits : config::kRandomAlphabet);
}

void update_temporary_password() {
  // Generated before the lock, so the lock is held only for the swap.
  std::string fresh = generate_temporary_password();
  // On a first use the slot generates its own password here, which the assignment below replaces.
  Slot& slot = temporary_password_slot();
  std::unique_lock lock(slot.mu);
  slot.password = std::move(fresh);
}

std::string temporary_password() {
  Slot& slot = temporary_password_slot();
  std::shared_lock lock(slot.mu);
  return slot.password;
}

bool hide_cm() {
  return config::Config::get_option("approve-mode") == "password" &&
         config::Config::get_option("verification-method") == "use-permanent-password" &&
         config::Config::get_option("allow-hide-cm") == "Y";
}

}  // namespace pvk_common::password_security

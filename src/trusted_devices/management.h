// Management requests on the trusted-device grants: List the active grants, Clear
// them all, Remove or Renew chosen ones. Each runs under the storage lock and reads
// and writes files: run it on a blocking pool.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "src/trusted_devices/grants.h"

namespace libquendrix::trusted_devices {

namespace management {
struct List {};
struct Clear {};
struct Remove {
  std::vector<RecordId> ids;
};
struct Renew {
  std::vector<RecordId> ids;
};
using Action = std::variant<List, Clear, Remove, Renew>;

// Success without text (Clear, Remove, Renew).
struct Done {};
// The List text: {"devices":[{"expires_at":..,"id":..,"name":..,"platform":..,
// "record_id":[..],"time":..},...]}.
struct Listed {
  std::string text;
};
using Reply = std::variant<Done, Listed>;
}  // namespace management

// The outcome of one request; an error's outer message is the text for the peer.
Result<management::Reply> run_management_request(management::Action action);

}  // namespace libquendrix::trusted_devices

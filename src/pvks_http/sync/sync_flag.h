// Whether the API-server synchronisation is on. Nothing in the service sets it.
#pragma once

namespace libquendrix::pvks_http::sync {

bool sync_flag();
void set_sync_flag(bool on);

}  // namespace libquendrix::pvks_http::sync

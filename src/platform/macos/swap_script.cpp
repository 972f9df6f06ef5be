/*
 * Builds the text of a shell script that replaces an installed macOS application bundle with a new
 * copy and rolls back if a step fails. swap_script_params derives paths, labels and the user list;
 * generate_swap_script checks the values, writes them as shell assignments and appends kBody,
 * which reads them by name. Values are pasted in without escaping, so checking has to come before
 * writing. When run, the script stages and hardens the new bundle while the old jobs still work,
 * stops the daemon and agents, renames the bundles, restarts the jobs and commits only after they
 * have held steady.
 */
#include "src/platform/macos/swap_script.h"

#include <string_view>

#include "src/platform/macos/plists.h"

namespace libquendrix::platform::macos {

namespace {

// Everything after the filled-in values: fixed text, no substitution.
constexpr std::string_view kBody = R"SCRIPT(
# State shared by the functions below. The lists ($uids, $gui_uids,
# $stopping_agent_pids, $agent_pids) hold space-separated words without glob
# characters; unquoted `for` loops split them on purpose.
rollback_done=0
bundle_swapped=0
stopping_loginwindow_asid=""
stopping_agent_pids=""
agent_pids=""
daemon_pid=""
stopping_daemon_pid=""
gui_uids=""

# Appends one line to the script log.
log() {
  { printf '%s\n' "$1" >>"$log_file"; } 2>/dev/null
}

# Succeeds when $1 is a non-empty string of decimal digits.
is_number() {
  case $1 in
    '' | *[!0-9]*) return 1 ;;
  esac
  return 0
}

# Succeeds when the path exists or is a symbolic link (even a dangling one).
path_present() {
  [ -e "$1" ] || [ -L "$1" ]
}

# Succeeds for a directory that is not a symbolic link.
real_directory() {
  [ -d "$1" ] && [ ! -L "$1" ]
}

# Succeeds for a regular file that is not a symbolic link.
real_file() {
  [ -f "$1" ] && [ ! -L "$1" ]
}

process_alive() {
  kill -0 "$1" 2>/dev/null
}

# Processes of user $1 named exactly like the application, one id a line.
candidates() {
  pgrep -u "$1" -x "$app_name" 2>/dev/null
}

process_args() {
  ps -p "$1" -o args= 2>/dev/null
}

# A job ($1 = domain/label) is registered when launchd can print it.
job_registered() {
  launchctl print "$1" >/dev/null 2>&1
}

# The process id in `launchctl print` output ($1): the third field of the first
# line that starts with "pid = ".
pid_in_print() {
  local pid
  pid=$(printf '%s\n' "$1" | awk '/^[[:space:]]*pid = / { print $3; exit }')
  is_number "$pid" || return 1
  printf '%s\n' "$pid"
}

# The process id of job $1 (domain/label), whatever its state.
job_pid() {
  local out
  out=$(launchctl print "$1" 2>/dev/null) || return 1
  pid_in_print "$out"
}

# The process id of job $1 (domain/label) while the job runs.
running_job_pid() {
  local out
  out=$(launchctl print "$1" 2>/dev/null) || return 1
  printf '%s\n' "$out" | grep -Eq -e '^[[:space:]]*state = running[[:space:]]*$' || return 1
  pid_in_print "$out"
}

# Arguments of process $1 name the agent executable and the "--server" switch.
agent_args_match() {
  local args
  args=$(process_args "$1") || return 1
  case $args in
    *"$agent_executable"*) ;;
    *) return 1 ;;
  esac
  printf '%s\n' "$args" | grep -Eq -e '(^|[[:space:]])--server([[:space:]]|$)'
}

# Process $2 is the session server of user $1.
agent_process_matches() {
  local owner
  owner=$(ps -p "$2" -o uid= 2>/dev/null) || return 1
  owner=${owner//[[:space:]]/}
  [ "$owner" = "$1" ] || return 1
  agent_args_match "$2"
}

# Process $1 runs from the installed bundle.
runs_from_bundle() {
  local args
  args=$(process_args "$1") || return 1
  case $args in
    *"$bundle_prefix"*) return 0 ;;
  esac
  return 1
}

bootstrap_agent() {
  if [ "$1" != 0 ]; then
    launchctl bootstrap "gui/$1" "$agent_plist" >/dev/null 2>&1 ||
      launchctl bootstrap "user/$1" "$agent_plist" >/dev/null 2>&1 ||
      launchctl load -w "$agent_plist" >/dev/null 2>&1
  else
    # There is no gui/0 domain at the login window.
    launchctl load -w -S LoginWindow "$agent_plist" >/dev/null 2>&1 ||
      launchctl load -w "$agent_plist" >/dev/null 2>&1
  fi
}

bootstrap_agents() {
  local uid
  for uid in $uids; do
    bootstrap_agent "$uid" || return 1
  done
  return 0
}

# The audit session id of the login window's domain.
loginwindow_asid() {
  local out asid
  out=$(launchctl print user/0 2>/dev/null) || return 1
  asid=$(printf '%s\n' "$out" | awk 'index($0, "asid = ") { s = substr($0, index($0, "asid = ") + 7); split(s, f, /[[:space:]]+/); print f[1]; exit }')
  is_number "$asid" || return 1
  printf '%s\n' "$asid"
}

bootout_agents() {
  local uid
  for uid in $uids; do
    if [ "$uid" != 0 ]; then
      launchctl bootout "gui/$uid/$agent_label" >/dev/null 2>&1
      launchctl bootout "user/$uid/$agent_label" >/dev/null 2>&1
    else
      launchctl unload -w -S LoginWindow "$agent_plist" >/dev/null 2>&1
      stopping_loginwindow_asid=$(loginwindow_asid) || stopping_loginwindow_asid=""
      if [ -n "$stopping_loginwindow_asid" ]; then
        launchctl bootout "login/$stopping_loginwindow_asid/$agent_label" >/dev/null 2>&1
      fi
      launchctl bootout "user/0/$agent_label" >/dev/null 2>&1
      launchctl bootout "system/$agent_label" >/dev/null 2>&1
      launchctl unload -w "$agent_plist" >/dev/null 2>&1
    fi
  done
  return 0
}

# The first session-server process of user $1 found among the candidates.
find_agent_pid() {
  local pid
  for pid in $(candidates "$1"); do
    is_number "$pid" || continue
    if agent_args_match "$pid"; then
      printf '%s\n' "$pid"
      return 0
    fi
  done
  return 1
}

launchd_agent_pid() {
  running_job_pid "gui/$1/$agent_label" || running_job_pid "user/$1/$agent_label"
}

agent_pid_for_uid() {
  if [ "$1" = 0 ]; then
    find_agent_pid "$1"
  else
    launchd_agent_pid "$1"
  fi
}

capture_stopping_agent_pids() {
  local uid pid
  stopping_agent_pids=""
  for uid in $uids; do
    for pid in $(candidates "$uid"); do
      is_number "$pid" || continue
      if agent_process_matches "$uid" "$pid"; then
        stopping_agent_pids="$stopping_agent_pids $pid"
      fi
    done
  done
  return 0
}

terminate_agent_processes() {
  local uid pid
  for uid in $uids; do
    for pid in $(candidates "$uid"); do
      is_number "$pid" || continue
      if agent_process_matches "$uid" "$pid"; then
        kill -KILL "$pid" 2>/dev/null
      fi
    done
  done
  return 0
}

terminate_user_bundle_processes() {
  local uid pid
  for uid in $uids; do
    for pid in $(candidates "$uid"); do
      is_number "$pid" || continue
      if runs_from_bundle "$pid"; then
        kill -KILL "$pid" 2>/dev/null
      fi
    done
  done
  return 0
}

user_bundle_processes_absent() {
  local uid pid
  for uid in $uids; do
    for pid in $(candidates "$uid"); do
      is_number "$pid" || continue
      if runs_from_bundle "$pid"; then
        return 1
      fi
    done
  done
  return 0
}

# Removes the sockets the stopped jobs left behind, so that the readiness checks
# only ever see a socket the new jobs made. A socket directory that is a
# symbolic link is left alone.
remove_stale_sockets() {
  local uid dir
  dir="$run_dir/$app_name-service"
  if [ -d "$dir" ] && [ ! -L "$dir" ] && [ -S "$service_socket" ]; then
    rm -f "$service_socket"
  fi
  for uid in $uids; do
    dir="$run_dir/$app_name-$uid"
    if [ -d "$dir" ] && [ ! -L "$dir" ] && [ -S "$dir/ipc" ]; then
      rm -f "$dir/ipc"
    fi
  done
}

stop_user_bundle_processes() {
  local round=0
  terminate_user_bundle_processes
  while [ "$round" -lt 30 ]; do
    if user_bundle_processes_absent; then
      sleep 2
      if user_bundle_processes_absent; then
        return 0
      fi
    fi
    terminate_user_bundle_processes
    sleep 1
    round=$((round + 1))
  done
  return 1
}

agent_jobs_absent() {
  local uid
  for uid in $uids; do
    if [ "$uid" != 0 ]; then
      job_registered "gui/$uid/$agent_label" && return 1
      job_registered "user/$uid/$agent_label" && return 1
    else
      job_registered "system/$agent_label" && return 1
      job_registered "user/0/$agent_label" && return 1
      if [ -n "$stopping_loginwindow_asid" ]; then
        job_registered "login/$stopping_loginwindow_asid/$agent_label" && return 1
      fi
    fi
    find_agent_pid "$uid" >/dev/null && return 1
  done
  return 0
}

captured_agent_pids_gone() {
  local pid
  for pid in $stopping_agent_pids; do
    process_alive "$pid" && return 1
  done
  return 0
}

agents_stopped() {
  captured_agent_pids_gone && agent_jobs_absent
}

stop_agents() {
  local round=0
  bootout_agents
  terminate_agent_processes
  while [ "$round" -lt 30 ]; do
    if agents_stopped; then
      sleep 2
      if agents_stopped; then
        return 0
      fi
    fi
    terminate_agent_processes
    sleep 1
    round=$((round + 1))
  done
  return 1
}

# Records uid:pid of every user's session server; each must run, own its
# socket and match.
capture_agent_snapshot() {
  local uid pid
  agent_pids=""
  for uid in $uids; do
    pid=$(agent_pid_for_uid "$uid") || return 1
    [ -S "$run_dir/$app_name-$uid/ipc" ] || return 1
    process_alive "$pid" || return 1
    agent_process_matches "$uid" "$pid" || return 1
    agent_pids="$agent_pids $uid:$pid"
  done
  return 0
}

agent_snapshot_stable() {
  local entry uid pid current
  [ -n "$agent_pids" ] || return 1
  for entry in $agent_pids; do
    uid=${entry%%:*}
    pid=${entry#*:}
    current=$(agent_pid_for_uid "$uid") || return 1
    [ "$current" = "$pid" ] || return 1
    [ -S "$run_dir/$app_name-$uid/ipc" ] || return 1
    process_alive "$pid" || return 1
    agent_process_matches "$uid" "$pid" || return 1
  done
  return 0
}

agent_ready() {
  local round=0
  while [ "$round" -lt 30 ]; do
    if capture_agent_snapshot; then
      sleep 2
      if agent_snapshot_stable; then
        return 0
      fi
    fi
    sleep 1
    round=$((round + 1))
  done
  return 1
}

daemon_snapshot_stable() {
  local pid
  pid=$(running_job_pid "system/$daemon_label") || return 1
  if [ -z "$daemon_pid" ] || [ "$pid" != "$daemon_pid" ]; then
    return 1
  fi
  [ -S "$service_socket" ] || return 1
  process_alive "$daemon_pid"
}

daemon_ready() {
  local round=0 pid
  while [ "$round" -lt 30 ]; do
    if pid=$(running_job_pid "system/$daemon_label") && [ -S "$service_socket" ] && process_alive "$pid"; then
      daemon_pid=$pid
      sleep 2
      if daemon_snapshot_stable; then
        return 0
      fi
    fi
    sleep 1
    round=$((round + 1))
  done
  return 1
}

capture_stopping_daemon_pid() {
  stopping_daemon_pid=$(job_pid "system/$daemon_label") || stopping_daemon_pid=""
}

daemon_stopped() {
  if [ -n "$stopping_daemon_pid" ] && process_alive "$stopping_daemon_pid"; then
    return 1
  fi
  if job_registered "system/$daemon_label"; then
    return 1
  fi
  return 0
}

stop_daemon() {
  local round=0
  capture_stopping_daemon_pid
  launchctl bootout "system/$daemon_label" >/dev/null 2>&1 ||
    launchctl unload -w "$daemon_plist" >/dev/null 2>&1
  while [ "$round" -lt 30 ]; do
    if daemon_stopped; then
      sleep 2
      if daemon_stopped; then
        return 0
      fi
    fi
    sleep 1
    round=$((round + 1))
  done
  return 1
}

# Lets the new service write the launchd definitions: 60 s, then TERM, 1 s, KILL
# and status 124.
write_new_plists() {
  local pid checks=0
  "$service_executable" --write-plists >"$write_plists_log" 2>&1 &
  pid=$!
  while [ "$checks" -lt 60 ]; do
    sleep 1
    if ! process_alive "$pid"; then
      wait "$pid"
      return
    fi
    checks=$((checks + 1))
  done
  kill -TERM "$pid" 2>/dev/null
  sleep 1
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 124
}

staged_bundle_valid() {
  real_directory "$staged_bundle/Contents/MacOS" &&
    real_file "$staged_bundle/Contents/MacOS/$app_name" &&
    real_file "$staged_bundle/Contents/MacOS/service" &&
    real_file "$staged_bundle/Contents/Info.plist"
}

load_daemon() {
  launchctl load -w "$daemon_plist" >/dev/null 2>&1 ||
    launchctl bootstrap system "$daemon_plist" >/dev/null 2>&1
}

restore_old_bundle() {
  if [ "$bundle_swapped" != 1 ]; then
    return 0
  fi
  if ! real_directory "$backup_bundle"; then
    log "[root-update] CRITICAL: valid application backup is unavailable"
    return 1
  fi
  if path_present "$installed_bundle"; then
    if path_present "$failed_bundle" || ! mv "$installed_bundle" "$failed_bundle"; then
      log "[root-update] CRITICAL: could not vacate failed bundle safely"
      return 1
    fi
  fi
  if ! mv "$backup_bundle" "$installed_bundle"; then
    log "[root-update] CRITICAL: failed to restore application bundle"
    if ! path_present "$installed_bundle"; then
      mv "$failed_bundle" "$installed_bundle"
    fi
    return 1
  fi
  rm -rf "$failed_bundle"
  bundle_swapped=0
  return 0
}

# The EXIT trap: puts back the previous bundle, definitions and jobs unless the
# update committed. Each failing step is recorded and the rest still run.
rollback_transaction() {
  local failed=0
  if [ "$rollback_done" != 0 ]; then
    return 0
  fi
  rollback_done=1
  stop_daemon || failed=1
  capture_stopping_agent_pids
  stop_agents || failed=1
  remove_stale_sockets
  restore_old_bundle || failed=1
  cp "$daemon_plist_backup" "$daemon_plist" || failed=1
  cp "$agent_plist_backup" "$agent_plist" || failed=1
  touch "$failure_marker" || failed=1
  load_daemon || failed=1
  daemon_ready || failed=1
  bootstrap_agents || failed=1
  agent_ready || failed=1
  if [ "$failed" = 0 ]; then
    if ! daemon_snapshot_stable || ! agent_snapshot_stable; then
      failed=1
    fi
  fi
  if [ "$failed" != 0 ]; then
    log "[root-update] CRITICAL: rollback restoration failed"
  else
    log "[root-update] Rollback daemon and agents verified healthy"
  fi
}

# Users with an application window open: a bundle process that is neither the
# session server, the service nor an updater.
record_gui_uids() {
  local uid pid args
  gui_uids=""
  for uid in $uids; do
    for pid in $(candidates "$uid"); do
      is_number "$pid" || continue
      args=$(process_args "$pid") || continue
      case $args in
        *"$bundle_prefix"*) ;;
        *) continue ;;
      esac
      if printf '%s\n' "$args" | grep -Eq -e '(^|[[:space:]])(--server|--service|--update)([[:space:]]|$)'; then
        continue
      fi
      gui_uids="$gui_uids $uid"
      break
    done
  done
}

main() {
  local path uid
  rollback_done=0
  bundle_swapped=0
  trap rollback_transaction EXIT

  record_gui_uids

  if ! capture_agent_snapshot; then
    log "[root-update] old LaunchAgent readiness check failed before shutdown"
    exit 1
  fi

  # Staging, copying and hardening come before anything is stopped, so that a
  # kill leaves the running installation alone for as long as possible; the
  # hardened copy keeps its owner and modes through the rename.
  if path_present "$staged_bundle"; then
    log "[root-update] staged bundle path already exists, aborting"
    exit 1
  fi
  if ! ditto "$extracted_bundle" "$staged_bundle" 2>/dev/null; then
    log "[root-update] ditto failed, aborting update"
    rm -rf "$staged_bundle"
    exit 1
  fi
  if ! staged_bundle_valid; then
    log "[root-update] staged bundle validation failed, aborting"
    rm -rf "$staged_bundle"
    exit 1
  fi
  if ! chown -R "root:$admin_group" "$staged_bundle" || ! chmod -R go-w "$staged_bundle"; then
    log "[root-update] chown failed, restoring backup"
    rm -rf "$staged_bundle"
    exit 1
  fi
  xattr -r -d com.apple.quarantine "$staged_bundle" >/dev/null 2>&1
  # Everything the daemon executes, and its ancestors inside the bundle, is
  # owned by root and not writable by others.
  for path in "$staged_bundle" "$staged_bundle/Contents" "$staged_bundle/Contents/MacOS" \
    "$staged_bundle/Contents/MacOS/service" "$staged_bundle/Contents/MacOS/$app_name"; do
    if ! chown "root:$admin_group" "$path" || ! chmod 755 "$path"; then
      log "[root-update] hardening failed, restoring backup"
      rm -rf "$staged_bundle"
      exit 1
    fi
  done

  # From here until the commit the update counts as failed: a run that is
  # killed leaves the marker, which delays the next attempt and tells the next
  # service start to bring back session servers this run stopped.
  touch "$failure_marker"
  capture_stopping_agent_pids
  if ! stop_daemon; then
    log "[root-update] daemon did not stop before bundle swap"
    exit 1
  fi
  if ! stop_agents; then
    log "[root-update] old LaunchAgent did not stop before bundle swap"
    exit 1
  fi
  # No process may keep the old bundle mapped.
  if ! stop_user_bundle_processes; then
    log "[root-update] Quendrix GUI process did not stop before bundle swap"
    exit 1
  fi
  remove_stale_sockets

  # mv into an existing directory would nest the bundle, so a taken target fails.
  if path_present "$backup_bundle" || ! mv "$installed_bundle" "$backup_bundle"; then
    log "[root-update] backup mv failed, aborting"
    rm -rf "$staged_bundle"
    exit 1
  fi
  bundle_swapped=1
  if path_present "$installed_bundle" || ! mv "$staged_bundle" "$installed_bundle"; then
    log "[root-update] replacement mv failed, restoring backup"
    exit 1
  fi

  if ! write_new_plists; then
    log "[root-update] CRITICAL: new binary failed to write plists"
    cat "$write_plists_log" >>"$log_file" 2>/dev/null
    exit 1
  fi
  log "[root-update] Plist definitions written by new binary"

  if ! load_daemon; then
    log "[root-update] CRITICAL: daemon reload failed, restoring backup"
    exit 1
  fi
  if ! daemon_ready; then
    log "[root-update] CRITICAL: daemon failed readiness check, restoring"
    exit 1
  fi
  if ! bootstrap_agents || ! agent_ready; then
    log "[root-update] CRITICAL: agent bootstrap failed, rolling back"
    exit 1
  fi
  # Checked once more right before the backup is deleted.
  if ! daemon_snapshot_stable || ! agent_snapshot_stable; then
    log "[root-update] CRITICAL: daemon or agent stopped before commit, restoring"
    exit 1
  fi

  rollback_done=1
  bundle_swapped=0
  rm -f "$failure_marker"
  if ! rm -rf "$backup_bundle"; then
    log "[root-update] WARNING: committed update but could not remove backup"
  fi
  for uid in $gui_uids; do
    launchctl asuser "$uid" open -a "$installed_bundle" >/dev/null 2>&1
  done

  log "[root-update] Done!"
  rm -rf "$update_dir"
}

main
)SCRIPT";

// Inside the double quotes that assign writes, the shell still acts on a double quote, a dollar
// sign, a backquote and a backslash, and this set has none of them. Space and newline are out too,
// so a bundle path such as "/Applications/My App.app" is refused. The ranges are plain ASCII
// comparisons, so bytes of multi-byte UTF-8 characters fail whether char is signed or not.
// Widening the set affects each value that passes through safe_text or safe_path.
bool safe_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '-';
}

// Empty text fails because an empty variable would change what the script's commands mean: with an
// empty label, "system/$daemon_label" would shrink to "system/" and no longer name a job.
bool safe_text(std::string_view v) {
  if (v.empty()) return false;
  for (char c : v)
    if (!safe_byte(c)) return false;
  return true;
}

// The order of the two tests matters: safe_text has already refused empty input when front() is
// called, and front() on an empty view is undefined. The leading slash is required because the
// script never sets a working directory, so a relative path would depend on where it was started.
// "/Library/a.plist" passes, "Library/a.plist" does not. Only the text is examined, not whether
// the path exists.
bool safe_path(std::string_view v) { return safe_text(v) && v.front() == '/'; }

// Decimal numbers separated by single spaces: ^[0-9]+( [0-9]+)*$.
bool safe_uid_list(std::string_view v) {
  // True while the next character has to be a digit: at the start and right after a space. For "0
  // 501" it goes true, false at '0', true at the space, then false at '5' and through the end, so
  // the list is accepted. A leading space or a second space in a row meets the flag still true and
  // falls through to the refusal.
  bool want_digit = true;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      want_digit = false;
    } else if (c == ' ' && !want_digit) {
      want_digit = true;
    } else {
      return false;
    }
  }
  // A flag still true here means the text was empty or ended in a space. Refusing the empty list
  // matters because the script's loops over $uids would then do nothing, and checks such as
  // agent_jobs_absent would succeed without having looked at any user. Number size is not checked,
  // only the shape of the list.
  return !want_digit;
}

// The message carries the parameter's name but not the refused value, which may hold control
// characters or line breaks that would garble a log.
pvk_common::Error unsafe(std::string_view name) {
  return pvk_common::Error(fmt::format("[root-update] unsafe value for update script parameter {}", name));
}

// Appends one line of the form var="value". For uids the quotes are essential: without them,
// uids=0 501 would make the shell try to run a command called 501 with uids set to 0 for it.
// Nothing is escaped here, so callers may pass only checked values or joins of checked values with
// literals from the same character set.
void assign(std::string& out, std::string_view var, std::string_view value) {
  out.append(var).append("=\"").append(value).append("\"\n");
}

}  // namespace

// Fills in the parameters by plain joining and checks nothing; a bad name or directory shows up
// only when generate_swap_script refuses it. Passing the same layout to both functions keeps the
// installed paths in the parameters in line with those the generator derives for itself.
SwapScriptParams swap_script_params(const std::string& app, const std::string& update_dir,
                                    const std::vector<uint32_t>& uids, const Layout& layout) {
  SwapScriptParams p;
  p.agent_plist = layout.agent_plist(app);
  // The separator goes before each id but the first, which gives exactly the shape safe_uid_list
  // accepts: {0, 501} becomes "0 501". An empty vector leaves uids empty, and the generator then
  // returns an error.
  for (size_t i = 0; i < uids.size(); ++i) {
    if (i) p.uids += ' ';
    p.uids += std::to_string(uids[i]);
  }
  p.agent_label = agent_label(app);
  p.app_name = app;
  p.daemon_label = daemon_label(app);
  p.daemon_plist = layout.daemon_plist(app);
  p.update_dir = update_dir;
  p.installed_bundle = layout.installed_bundle(app);
  // The script only reads these two backups, copying them over the live definitions during
  // rollback. They have to be in update_dir before it starts, or that part of the rollback fails
  // and is logged as such.
  p.daemon_plist_backup = update_dir + "/daemon_plist.bak";
  p.agent_plist_backup = update_dir + "/agent_plist.bak";
  // The unpacked bundle has to sit directly in update_dir under the application's own name: with
  // "/var/tmp/u1" and "Demo" the script copies from "/var/tmp/u1/Demo.app". It copies with ditto
  // to a separate staging path and changes owner and modes on that copy, not on this one.
  p.extracted_bundle = update_dir + "/" + app + ".app";
  return p;
}

// Returns the complete script as text and neither writes nor runs it. On a bad value it returns an
// error for the first one found, and no partial script gets out.
pvk_common::Result<std::string> generate_swap_script(const SwapScriptParams& p, const Layout& layout) {
  // Comes first so that the layout is asked to build paths only from a name that has passed. The
  // table below tests the name again against the byte set, so the quoting in the script does not
  // rest on what validate_app_name happens to allow.
  if (auto ok = validate_app_name(p.app_name); !ok) {
    return ok.error().context("[root-update] unsafe value for update script parameter app_name");
  }
  const std::string bundle = layout.installed_bundle(p.app_name);
  const std::string marker = layout.failure_marker();

  // Pairs a value with the predicate it has to meet and the name to report. The value is held by
  // reference, so an entry is good only while the parameters, the layout and the two local strings
  // above live, which here covers the whole loop.
  struct Check {
    std::string_view name;
    const std::string& value;
    bool (*ok)(std::string_view);
  };
  // A new parameter needs a row here before it is handed to assign. Only uids has its own
  // predicate, as it is the one value that may contain spaces; labels and the group are not paths
  // and so need no leading slash. Layout values are tested as well because they end up in the
  // script in the same way. The marker is tested as the full path that gets written out.
  const Check checks[] = {
      {"agent_plist", p.agent_plist, safe_path},
      {"uids", p.uids, safe_uid_list},
      {"agent_label", p.agent_label, safe_text},
      {"app_name", p.app_name, safe_text},
      {"daemon_label", p.daemon_label, safe_text},
      {"daemon_plist", p.daemon_plist, safe_path},
      {"update_dir", p.update_dir, safe_path},
      {"installed_bundle", p.installed_bundle, safe_path},
      {"daemon_plist_backup", p.daemon_plist_backup, safe_path},
      {"agent_plist_backup", p.agent_plist_backup, safe_path},
      {"extracted_bundle", p.extracted_bundle, safe_path},
      {"layout.applications", bundle, safe_path},
      {"layout.run_dir", layout.run_dir, safe_path},
      {"layout.root_home", marker, safe_path},
      {"layout.admin_group", layout.admin_group, safe_text},
  };
  // Stops at the first failure in table order. Paths joined further down need no test of their
  // own: they add only literals such as "/staged.app" or "-service/ipc_service", made of allowed
  // bytes, to values that passed here.
  for (const auto& c : checks)
    if (!c.ok(c.value)) return unsafe(c.name);
  // An empty prefix means the system's directories only; a relative one would
  // make the lookup depend on the working directory.
  if (!layout.script_path_prefix.empty() && !safe_path(layout.script_path_prefix))
    return unsafe("layout.script_path_prefix");

  // The body uses "local" and the ${owner//...} replacement, neither of which is in the POSIX
  // shell language, so it depends on a /bin/sh that accepts both.
  std::string s = "#!/bin/sh\n";
  // The body calls launchctl, ps, pgrep, ditto and its other tools by bare name, so PATH decides
  // which programs run. Setting it here keeps the caller's PATH out of that choice. A prefix is
  // searched first, so a tool found there wins over the system's. It can name one directory only,
  // since the colon is not an allowed byte.
  if (layout.script_path_prefix.empty()) {
    s += "PATH=/usr/bin:/bin:/usr/sbin:/sbin\n";
  } else {
    s += "PATH=" + layout.script_path_prefix + ":/usr/bin:/bin:/usr/sbin:/sbin\n";
  }
  s += "export PATH\n\n";
  s += "# Replaces the installed application bundle with the verified copy as one\n"
       "# transaction with rollback. Generated for one run by the root update; every\n"
       "# value below was checked to hold only [A-Za-z0-9/._-] (the ids: digits and\n"
       "# single spaces).\n\n";
  s += "# Parameters of this run.\n";
  assign(s, "agent_plist", p.agent_plist);
  // Each listed user must already have a running session server with its socket in place:
  // capture_agent_snapshot fails on the first one without, and the update ends before the new
  // bundle is staged. Id 0 stands for the login window and takes other branches: its server is
  // found by scanning processes instead of asking launchd, and its job is loaded with the
  // LoginWindow session type.
  assign(s, "uids", p.uids);
  // Both labels become launchd targets, such as "gui/501/<agent_label>" and
  // "system/<daemon_label>". The same labels are used before and after the swap, so the
  // definitions the new binary writes have to keep them, or the readiness checks wait for jobs
  // that never appear and the update rolls back.
  assign(s, "agent_label", p.agent_label);
  assign(s, "app_name", p.app_name);
  assign(s, "daemon_label", p.daemon_label);
  assign(s, "daemon_plist", p.daemon_plist);
  // A committed run ends by deleting this directory with everything in it, so it has to belong to
  // this one update and hold nothing that is needed afterwards.
  assign(s, "update_dir", p.update_dir);
  assign(s, "installed_bundle", p.installed_bundle);
  assign(s, "daemon_plist_backup", p.daemon_plist_backup);
  assign(s, "agent_plist_backup", p.agent_plist_backup);
  assign(s, "extracted_bundle", p.extracted_bundle);
  s += "\n# Fixed paths of the installation.\n";
  // Looked for in the command line that ps reports, together with a separate "--server" word, to
  // tell a session server from other processes of the same name. These paths come from the layout,
  // while the renames use p.installed_bundle, so the two have to name the same bundle.
  assign(s, "agent_executable", bundle + "/Contents/MacOS/" + p.app_name);
  // Run with --write-plists only after the swap, when this installed path already leads to the new
  // binary. It has to finish before load_daemon, so that launchd reads the definitions that binary
  // wrote.
  assign(s, "service_executable", bundle + "/Contents/MacOS/service");
  // The trailing slash keeps sibling bundles out of the match: a process started from
  // "Demo.app/Contents" counts as running from the bundle, one from "Demo.app.bak/Contents" does
  // not. Matching processes are killed before the swap, and they also decide which users get the
  // application reopened.
  assign(s, "bundle_prefix", bundle + "/");
  s += "# The session server of user <uid> listens on \"$run_dir/$app_name-<uid>/ipc\".\n";
  assign(s, "run_dir", layout.run_dir);
  // The body spells the directory part again, as "$run_dir/$app_name-service", when it removes a
  // stale socket, so the two have to change together. daemon_ready needs this socket and a running
  // job, waits 2 seconds, then wants the same process id. It tries 30 rounds of 1 second each,
  // plus those 2 seconds whenever the first look succeeds, so giving up takes roughly 30 to 90
  // seconds.
  assign(s, "service_socket", layout.run_dir + "/" + p.app_name + "-service/ipc_service");
  // Created before the daemon is stopped, removed at the commit and created again by a rollback.
  // It therefore remains after a failed run even when the old installation was restored in full.
  assign(s, "failure_marker", marker);
  assign(s, "admin_group", layout.admin_group);
  // Has to be unused when the script starts, since main exits if anything is there. Being separate
  // from the installed path, it lets copying, validation and the change of owner happen while the
  // old bundle is still in service.
  assign(s, "staged_bundle", p.update_dir + "/staged.app");
  assign(s, "write_plists_log", p.update_dir + "/write-plists.log");
  // Both logs live in update_dir, so they vanish with it after a commit and stay for diagnosis
  // after a failure. The output of --write-plists is appended to the main log only when that step
  // fails.
  assign(s, "log_file", p.update_dir + "/quendrix_root_update.log");
  // Sits beside the installed bundle, so setting the old one aside is a rename within one
  // directory. A leftover at this path makes the next run stop before it moves anything, because
  // the script will not overwrite or nest into an existing backup.
  assign(s, "backup_bundle", p.installed_bundle + ".bak");
  // Rollback moves the new bundle here to free the installed path, then moves the backup in. If
  // that second move fails and the installed path is empty, the new bundle is moved back so that
  // an application remains in place; otherwise this copy is deleted.
  assign(s, "failed_bundle", p.installed_bundle + ".failed-update");
  // The body finds its inputs by variable name alone and does not use "set -u", so a name renamed
  // or dropped above would silently expand to nothing. Its last line calls main, so nothing acts
  // until all functions are defined. main installs the rollback as an EXIT trap, and the commit
  // turns it off by setting rollback_done to 1; a step placed after that point can no longer be
  // undone. bundle_swapped turns 1 once the old bundle has been moved aside, which tells the
  // rollback that there is a bundle to restore.
  s += kBody;
  return s;
}

}  // namespace libquendrix::platform::macos

on run {user, caller_pid, source_path, expected_sha256}
  set agent_plist to "/Library/LaunchAgents/com.dravonk.Quendrix_server.plist"
  set daemon_plist to "/Library/LaunchDaemons/com.dravonk.Quendrix_service.plist"
  set app_bundle to "/Applications/Quendrix.app"
  set app_info_plist to app_bundle & "/Contents/Info.plist"
  set service_bin to app_bundle & "/Contents/MacOS/service"
  set daemon_label to "com.dravonk.Quendrix_service"
  set daemon_socket to "/tmp/Quendrix-service/ipc_service"
  set ready_attempts to "30"
  set plist_attempts to "60"

  set sh to "set -e
user=" & quoted form of user & "
caller_pid=" & quoted form of caller_pid & "
src=" & quoted form of source_path & "
expected=" & quoted form of expected_sha256 & "
app=" & quoted form of app_bundle & "
info=" & quoted form of app_info_plist & "
service=" & quoted form of service_bin & "
agent_plist=" & quoted form of agent_plist & "
daemon_plist=" & quoted form of daemon_plist & "
daemon_label=" & quoted form of daemon_label & "
daemon_socket=" & quoted form of daemon_socket & "
ready_attempts=" & ready_attempts & "
plist_attempts=" & plist_attempts & "
agent_label=com.dravonk.Quendrix_server
started=0; committed=0; attached=0; had_app=0; swapped=0; had_daemon=0; had_agent=0; uid=
staging=; backup=; work=

unload_agent() {
  if [ -n \"$uid\" ]; then
    launchctl bootout gui/$uid \"$agent_plist\" 2>/dev/null || launchctl bootout user/$uid \"$agent_plist\" 2>/dev/null || launchctl unload -w \"$agent_plist\" 2>/dev/null || true
  else
    launchctl unload -w \"$agent_plist\" 2>/dev/null || true
  fi
}
load_agent() {
  if [ -n \"$uid\" ]; then
    launchctl bootstrap gui/$uid \"$agent_plist\" 2>/dev/null || launchctl bootstrap user/$uid \"$agent_plist\" 2>/dev/null || launchctl load -w \"$agent_plist\"
  else
    launchctl load -w \"$agent_plist\"
  fi
}
job_running() { launchctl print \"$1\" 2>/dev/null | grep -q 'state = running'; }
socket_live() { [ -S \"$1\" ] && /usr/sbin/lsof -a -U \"$1\" >/dev/null 2>&1; }
daemon_ready() { job_running system/$daemon_label && socket_live \"$daemon_socket\"; }
agent_ready() {
  if [ -n \"$uid\" ]; then
    { job_running gui/$uid/$agent_label || job_running user/$uid/$agent_label; } && socket_live /tmp/Quendrix-$uid/ipc
  else
    job_running system/$agent_label
  fi
}
wait_ready() { for i in $(/usr/bin/seq 1 $ready_attempts); do if $1; then return 0; fi; sleep 1; done; return 1; }

on_exit() {
  status=$?
  set +e
  failed=0
  if [ $started -eq 1 ] && [ $committed -eq 0 ]; then
    unload_agent
    launchctl unload -w \"$daemon_plist\" 2>/dev/null
    if [ $had_app -eq 1 ]; then
      if [ -d \"$backup\" ]; then
        if [ $swapped -eq 1 ]; then rm -rf \"$app\" || failed=1; fi
        mv \"$backup\" \"$app\" || failed=1
      else
        failed=1
      fi
    elif [ $swapped -eq 1 ]; then
      rm -rf \"$app\" || failed=1
    fi
    if [ $had_daemon -eq 1 ]; then cp -p \"$work/daemon.plist\" \"$daemon_plist\" || failed=1; else rm -f \"$daemon_plist\" || failed=1; fi
    if [ $had_agent -eq 1 ]; then cp -p \"$work/agent.plist\" \"$agent_plist\" || failed=1; else rm -f \"$agent_plist\" || failed=1; fi
    launchctl load -w \"$daemon_plist\" 2>/dev/null || failed=1
    load_agent 2>/dev/null || failed=1
    if [ $failed -ne 0 ]; then status=1; fi
  fi
  if [ $failed -eq 0 ]; then
    cleanup=0
    if [ $attached -eq 1 ]; then /usr/bin/hdiutil detach \"$work/mount\" -force >/dev/null 2>&1 || cleanup=1; fi
    if [ -n \"$staging\" ]; then rm -rf \"$staging\" || cleanup=1; fi
    if [ -n \"$work\" ]; then rm -rf \"$work\" || cleanup=1; fi
    if [ $cleanup -ne 0 ]; then
      if [ $committed -eq 1 ]; then echo UPDATE_CLEANUP_FAILED_AFTER_COMMIT; else status=1; fi
    fi
  fi
  exit $status
}
trap on_exit EXIT

if [ -n \"$expected\" ]; then [ -f \"$src\" ]; else [ -d \"$src\" ]; fi
work=$(/usr/bin/mktemp -d /tmp/.quendrixupdate-verified.XXXXXX)
chmod 700 \"$work\"
verified=\"$work/Quendrix.app\"
if [ -n \"$expected\" ]; then
  cp \"$src\" \"$work/update.dmg\"
  chown root:wheel \"$work/update.dmg\"
  chmod 400 \"$work/update.dmg\"
  actual=$(env -i /usr/bin/shasum -a 256 \"$work/update.dmg\" | awk '{print $1}')
  if [ \"$actual\" != \"$expected\" ]; then echo 'Update DMG SHA256 mismatch' >&2; exit 1; fi
  mkdir \"$work/mount\"
  /usr/bin/hdiutil attach -readonly -nobrowse -mountpoint \"$work/mount\" \"$work/update.dmg\" >/dev/null
  attached=1
  /usr/bin/ditto \"$work/mount/Quendrix.app\" \"$verified\"
  /usr/bin/hdiutil detach \"$work/mount\" -force >/dev/null
  attached=0
  rm -f \"$work/update.dmg\"
else
  /usr/bin/ditto \"$src\" \"$verified\"
fi
chown -R root:wheel \"$verified\"
chmod -R go-w \"$verified\"

installed_id=$(/usr/libexec/PlistBuddy -c 'Print :CFBundleIdentifier' \"$info\" 2>/dev/null || true)
verified_id=$(/usr/libexec/PlistBuddy -c 'Print :CFBundleIdentifier' \"$verified/Contents/Info.plist\" 2>/dev/null || true)
if [ -z \"$installed_id\" ] || [ -z \"$verified_id\" ] || [ \"$installed_id\" != \"$verified_id\" ]; then
  echo 'Update app bundle identifier mismatch' >&2; exit 1
fi

uid=$(id -u \"$user\" 2>/dev/null || true)
staging=\"$app.new.$$\"
backup=\"$app.old.$$\"
rm -rf \"$staging\" \"$backup\"

if [ -e \"$daemon_plist\" ]; then cp -p \"$daemon_plist\" \"$work/daemon.plist\"; had_daemon=1; fi
if [ -e \"$agent_plist\" ]; then cp -p \"$agent_plist\" \"$work/agent.plist\"; had_agent=1; fi

/usr/bin/ditto \"$verified\" \"$staging\"
chown -R root:wheel \"$staging\"
chmod -R go-w \"$staging\"
xattr -r -d com.apple.quarantine \"$staging\" 2>/dev/null || true

started=1
unload_agent
launchctl unload -w \"$daemon_plist\" 2>/dev/null || true
for p in $(pgrep -x Quendrix || true); do
  if [ \"$p\" != \"$caller_pid\" ]; then kill -9 \"$p\" 2>/dev/null || true; fi
done

if [ -e \"$app\" ]; then mv \"$app\" \"$backup\"; had_app=1; fi
mv \"$staging\" \"$app\"
swapped=1

\"$service\" --write-plists &
writer=$!
result=124
for i in $(/usr/bin/seq 1 $plist_attempts); do
  if ! kill -0 $writer 2>/dev/null; then
    if wait $writer; then result=0; else result=$?; fi
    break
  fi
  sleep 1
done
if [ $result -eq 124 ] && kill -0 $writer 2>/dev/null; then
  kill -TERM $writer 2>/dev/null || true; sleep 1; kill -KILL $writer 2>/dev/null || true
fi
[ $result -eq 0 ]

launchctl load -w \"$daemon_plist\"
wait_ready daemon_ready
load_agent
if [ -n \"$uid\" ]; then
  launchctl kickstart -k gui/$uid/$agent_label 2>/dev/null || launchctl kickstart -k user/$uid/$agent_label 2>/dev/null || true
else
  launchctl kickstart -k system/$agent_label 2>/dev/null || true
fi
wait_ready agent_ready
daemon_ready
agent_ready
committed=1
rm -rf \"$backup\" || echo UPDATE_CLEANUP_FAILED_AFTER_COMMIT
"
  do shell script sh with prompt "Quendrix wants to update itself" with administrator privileges
end run

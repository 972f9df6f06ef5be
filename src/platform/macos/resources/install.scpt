on run {daemon_plist, agent_plist, user}
  set daemon_path to "/Library/LaunchDaemons/com.dravonk.Quendrix_service.plist"
  set agent_path to "/Library/LaunchAgents/com.dravonk.Quendrix_server.plist"
  set prefs to "/Library/Preferences/com.dravonk.Quendrix/"

  set sh1 to "echo " & quoted form of daemon_plist & " > " & daemon_path & " && chown root:wheel " & daemon_path & ";"
  set sh2 to "echo " & quoted form of agent_plist & " > " & agent_path & " && chown root:wheel " & agent_path & ";"
  set sh3 to "cp -rf " & quoted form of ("/Users/" & user & prefs & "Quendrix.toml") & " /var/root" & prefs & ";"
  set sh4 to "cp -rf " & quoted form of ("/Users/" & user & prefs & "Quendrix2.toml") & " /var/root" & prefs & ";"
  set sh5 to "launchctl bootout system/com.dravonk.Quendrix_service 2>/dev/null || launchctl unload -w " & daemon_path & " 2>/dev/null || true;"
  set sh6 to "launchctl bootstrap system " & daemon_path & " 2>/dev/null || launchctl load -w " & daemon_path & ";"

  set sh to sh1 & sh2 & sh3 & sh4 & sh5 & sh6
  do shell script sh with prompt "Quendrix wants to install daemon and agent" with administrator privileges
end run

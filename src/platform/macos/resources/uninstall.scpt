set daemon_path to "/Library/LaunchDaemons/com.dravonk.Quendrix_service.plist"
set agent_path to "/Library/LaunchAgents/com.dravonk.Quendrix_server.plist"
set sh to "launchctl unload -w " & daemon_path & "; /bin/rm " & daemon_path & "; /bin/rm " & agent_path & ";"
do shell script sh with prompt "Quendrix wants to unload daemon" with administrator privileges

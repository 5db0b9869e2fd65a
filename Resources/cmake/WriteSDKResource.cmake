# Writes the manifest next to an SDK archive: a property list whose "sha256"
# is the archive's SHA-256 in lower-case hex.  Run with -DZIP=... -DPLIST=...
file(SHA256 "${ZIP}" digest)
string(TOLOWER "${digest}" digest)
file(WRITE "${PLIST}.tmp" "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
	<key>sha256</key>
	<string>${digest}</string>
	<key>version</key>
	<string>${VERSION}</string>
</dict>
</plist>
")
file(RENAME "${PLIST}.tmp" "${PLIST}")

#!/usr/bin/env bash
# systemd-analyze verify on the lvctl-serve@ template and on one instance of
# it (the unit of the build tree runs the lvctl just built), and the sandbox
# settings the unit promises.
#   unit_test.sh SYSTEMD_ANALYZE UNIT_FILE
set -u
analyze=$1 unit=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$unit" "$tmp/"
failures=0
for name in lvctl-serve@.service lvctl-serve@40F5849A.service; do
    # The unit's man page is checked by the man page test, not here.
    if ! out=$("$analyze" verify --man=no "$tmp/$name" 2>&1) || [ -n "$out" ]; then
        echo "FAIL verify $name: $out"
        failures=$((failures + 1))
    fi
done
for line in "DynamicUser=yes" "User=lvctl-serve" "SupplementaryGroups=plugdev" \
    "StateDirectory=lvctl-serve" "Environment=HOME=%S/lvctl-serve" "Restart=on-failure" "ProtectSystem=strict" \
    "PrivateTmp=yes" "NoNewPrivileges=yes" "CapabilityBoundingSet=" \
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK"; do
    grep -qxF "$line" "$unit" || { echo "FAIL missing: $line"; failures=$((failures + 1)); }
done
# The modules' device nodes stay reachable: no device list of systemd's own.
if grep -qE '^(PrivateDevices=yes|ProtectClock=yes|DeviceAllow=|DevicePolicy=(closed|strict))' "$unit"; then
    echo "FAIL a device restriction would close /dev/bus/usb and /dev/hidraw* to the service"
    failures=$((failures + 1))
fi
# The instance's options and the serial reach lvctl.
grep -qE '^ExecStart=/.*/lvctl -d %i serve \$LVCTL_SERVE_OPTIONS$' "$unit" ||
    { echo "FAIL ExecStart"; failures=$((failures + 1)); }
[ "$failures" -eq 0 ] && echo "unit: verified"
[ "$failures" -eq 0 ]

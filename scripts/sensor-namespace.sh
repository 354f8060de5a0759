# The sensor's measuring world in a network namespace, for the scripts that
# run `qel sensor` to observe it (scripts/footprint, scripts/symbol-order).
# Sourced, not run:
#
#   . scripts/sensor-namespace.sh
#   sensor_namespace_up               # namespace, targets, sensor config
#   sensor_start <command...>         # `ip netns exec` + the sensor's env;
#                                     # the last argument list runs as is,
#                                     # so it may wrap qel (valgrind qel ...)
#   ... $sensor is the started process ...
#
# Sets NS (the namespace), W (a scratch folder), pids (every process started;
# add yours), in_ns (runs a command in the namespace) and an EXIT trap that
# ends every process in pids, deletes the namespace and W. Nothing on the
# host is changed.
#
# The namespace has loopback plus a veth pair holding the default route, so
# the sensor has a usable interface. Targets on loopback: dnsmasq (DNS,
# 127.0.0.1:53, www.google.com -> 127.0.0.1) and caddy (HTTPS and HTTP/3,
# 127.0.0.1:18443). The sensor's configuration (in $W/sensor) turns ICMP on
# and points its lag targets at ICMP 127.0.0.1, DNS 127.0.0.1:53, HTTPS and
# HTTP/3 127.0.0.1:18443 (the cloud's cached override layer); the cloud is
# unreachable (127.0.0.1:9) and the plain local API is on 127.0.0.1:8089.

NS=qel-sensor-ns-$$
W=$(mktemp -d /tmp/qel-sensor-ns-XXXXXX)
pids=()
sensor_namespace_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  ip netns del "$NS" 2>/dev/null || true
  rm -rf "$W"
}
trap sensor_namespace_cleanup EXIT
in_ns() { ip netns exec "$NS" "$@"; }
# Sub-shells (for waiting and probing) never run in the background with $!
# taken: the observed processes are started with `ip netns exec` directly,
# which becomes the program (exec), so $! is the program itself.

sensor_namespace_up() {
  ip netns add "$NS"
  in_ns ip link set lo up
  in_ns ip link add qv0 type veth peer name qv1
  in_ns ip addr add 10.99.0.1/24 dev qv0
  in_ns ip addr add 10.99.0.2/24 dev qv1
  in_ns ip link set qv0 up
  in_ns ip link set qv1 up
  in_ns ip route add default via 10.99.0.2 dev qv0
  in_ns sysctl -qw net.ipv4.ping_group_range='0 2147483647'

  # ---- targets ----
  ip netns exec "$NS" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --bind-interfaces --listen-address=127.0.0.1 --port=53 --pid-file="$W/dnsmasq.pid" \
    --user=root --host-record=www.google.com,127.0.0.1 2>"$W/dnsmasq.log" &
  pids+=($!)
  mkdir -p "$W/caddy"
  cat >"$W/caddy/Caddyfile" <<EOF
{
	admin off
	storage file_system {
		root $W/caddy/data
	}
	skip_install_trust
	local_certs
	auto_https disable_redirects
	servers {
		protocols h1 h2 h3
	}
}
https://127.0.0.1:18443 {
	bind 127.0.0.1
	tls internal
	respond "OK" 200
}
EOF
  ip netns exec "$NS" env HOME="$W/caddy" XDG_DATA_HOME="$W/caddy/xdg" XDG_CONFIG_HOME="$W/caddy/xdg" \
    caddy run --config "$W/caddy/Caddyfile" --adapter caddyfile >"$W/caddy.log" 2>&1 &
  pids+=($!)
  local _
  for _ in $(seq 100); do
    in_ns curl -sk -m 1 -o /dev/null https://127.0.0.1:18443/ && break
    sleep 0.1
  done

  # ---- the sensor's configuration ----
  local conf="$W/sensor/.config/qel"
  mkdir -p -m 700 "$conf"
  echo '{"collectors.response.enable_icmp":["true"]}' >"$conf/localconfig.json"
  python3 - "$conf/remoteconfig.json" <<'EOF'
import hashlib, json, sys, time
overrides = {"collectors.response.lag_endpoints": [
    "icmp://127.0.0.1", "dns://127.0.0.1:53",
    "https://127.0.0.1:18443#skipverify=1", "h3://127.0.0.1:18443#skipverify=1"]}
raw = json.dumps(overrides, separators=(",", ":"))
now = int(time.time() * 1000)
layer = {"config_uuid": "footprint", "config_source": "device_remote"}
digest = "\0".join([layer["config_uuid"], layer["config_source"], raw, str(now), str(now)])
with open(sys.argv[1], "w") as f:
    f.write('{"config_uuid":"footprint","config_source":"device_remote","overrides":%s,'
            '"last_updated":%d,"last_refreshed":%d,"checksum":"%s"}\n'
            % (raw, now, now, hashlib.sha256(digest.encode()).hexdigest()))
EOF
  chmod 600 "$conf"/*.json
}

# Starts the command (normally `<qel> sensor`, possibly wrapped) in the
# namespace with the sensor's environment, its output in $W/sensor.log; sets
# sensor to its process.
sensor_start() {
  ip netns exec "$NS" env QEL_CONFIG_DIR="$W/sensor" QEL_CLOUD_HOST=127.0.0.1:9 QEL_LOCAL_API_PORT=8089 \
    QEL_DEPLOYMENT_TOKEN= "$@" >"$W/sensor.log" 2>&1 &
  sensor=$!
  pids+=("$sensor")
}

# Waits (up to timeout seconds, 30) until the sensor's local API answers.
sensor_wait_ready() {
  local tries=$((${1:-30} * 10)) _
  for _ in $(seq "$tries"); do
    in_ns curl -s -m 1 -o /dev/null http://127.0.0.1:8089/api/v1/summary && return 0
    kill -0 "$sensor" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

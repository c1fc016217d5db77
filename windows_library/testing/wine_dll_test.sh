#!/usr/bin/env bash
# The Windows library itself under Wine: vqk_host.exe and vqktest.exe load
# vqk_ora_sbt_Windows_64.dll as a database host does and run sessions against
# the Linux KV-Relay stand-in on a free loopback port, over TCP and TLS. One
# case per run; the stand-in and the files made here are removed again.
# Usage: wine_dll_test.sh CASE RUNNER PREFIX DLL HOST_EXE VQKTEST_EXE SIM
set -euo pipefail
case_name=$1 runner=$2 prefix=$3 dll=$4 host_exe=$5 vqktest_exe=$6 sim=$7

work=$(mktemp -d "${TMPDIR:-/tmp}/vqk-wine-XXXXXX")
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($case_name): $*" >&2
  exit 1
}
# expect_text TEXT NEEDLE WHAT
expect_text() {
  grep -qF -- "$2" <<<"$1" || fail "$3: '$2' not in:"$'\n'"$1"
}
expect_no_text() {
  if grep -qF -- "$2" <<<"$1"; then fail "$3: '$2' found in:"$'\n'"$1"; fi
}

# The library sees Linux paths as Windows paths on Wine's drive Z:.
windows_path() { echo "Z:$1" | tr / '\\'; }

# start_sim USERS [OPTIONS...]: the stand-in on free loopback ports.
start_sim() {
  printf '%s' "$1" >"$work/users.conf"
  shift
  "$sim" --store "$work/store" --users "$work/users.conf" --port 0 --call-log "$work/calls.log" "$@" \
    >"$work/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 300); do
    grep -q '^ready' "$work/sim.out" && break
    kill -0 "$sim_pid" 2>/dev/null || fail "the stand-in did not start: $(cat "$work/sim.out")"
    sleep 0.1
  done
  grep -q '^ready' "$work/sim.out" || fail "the stand-in was not ready in time"
  stream_port=$(sed -n 's/^stream port //p' "$work/sim.out")
  tls_port=$(sed -n 's/^tls port //p' "$work/sim.out")
}

# configure ADDRESS USER PASSWORD [MORE LINES]: the session configuration,
# named by CONNECT_INFO in its Windows form.
configure() {
  printf 'KV-Relay: %s\nUser: %s\nPassword: %s\n%s' "$1" "$2" "$3" "${4:-}" >"$work/sbt.conf"
  export CONNECT_INFO
  CONNECT_INFO=$(windows_path "$work/sbt.conf")
}

# host ARGS...: vqk_host.exe (which loads the DLL beside it); its standard
# output and error in $out, its exit status in $rc.
host() {
  set +e
  out=$(cd "$work" && "$runner" "$prefix" "$host_exe" "$@" 2>&1)
  rc=$?
  set -e
  out=${out//$'\r'/}
}

readonly users="user backup s3cr3t-Pa55
set 7 daily
set 3 Twin
set 9 TWIN
grant backup 7
user twins twinpass
grant twins 3 9
"

# Backup, catalogue, restore with an equal digest, removal.
round_trip() {
  head -c $((3 * 262144 + 12345)) /dev/urandom >"$work/data"
  host backup "$work/data" piece_one
  [ "$rc" = 0 ] || fail "backup: $out"
  host list piece_one absent_piece
  [ "$rc" = 0 ] || fail "list: $out"
  expect_text "$out" "piece_one: found (KV-Relay: daily)" "catalogue"
  expect_text "$out" "absent_piece: not found" "catalogue"
  host --size $((3 * 262144 + 12345)) restore piece_one "$work/restored"
  [ "$rc" = 0 ] || fail "restore: $out"
  [ "$(sha256sum <"$work/data")" = "$(sha256sum <"$work/restored")" ] || fail "the restored data differ"
  host remove piece_one
  [ "$rc" = 0 ] || fail "remove: $out"
  host list piece_one
  expect_text "$out" "piece_one: not found" "after the removal"
  # No proxy, no keep-alive: only the session's own calls.
  expect_no_text "$(cat "$work/calls.log")" "keepAlive" "call log"
}

# TLS test certificates: a CA and a server certificate for 127.0.0.1.
make_certificates() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=vqk test CA" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' >"$work/san.ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null
}

case "$case_name" in
round_trip_tcp)
  start_sim "$users"
  configure "http://127.0.0.1:$stream_port" backup s3cr3t-Pa55 "Backup Set: Daily
"
  round_trip
  ;;
round_trip_tls)
  make_certificates
  start_sim "$users" --cert "$work/server.pem" --key "$work/server.key"
  # Not trusted without the CA file: the certificate is verified.
  configure "https://127.0.0.1:$tls_port" backup s3cr3t-Pa55 "Backup Set: daily
"
  host list anything
  [ "$rc" = 2 ] || fail "an untrusted certificate was accepted: $out"
  expect_text "$out" "certificate verify failed" "untrusted certificate"
  # The configuration's backslash escapes the next character, so the CA
  # file is written with forward slashes.
  configure "https://127.0.0.1:$tls_port" backup s3cr3t-Pa55 "Backup Set: daily
CA File: Z:$work/ca.pem
"
  round_trip
  ;;
planted_openssl_files)
  # Where OpenSSL would look by default, given through the environment as
  # the compiled-in places would be found: a configuration that leaves no
  # cipher at all, and a default CA file that trusts the stand-in's CA.
  # Neither may be read.
  make_certificates
  start_sim "$users" --cert "$work/server.pem" --key "$work/server.key"
  printf '%s\n' "openssl_conf = planted_init" "[planted_init]" "providers = planted_providers" \
    "[planted_providers]" "null = planted_null" "[planted_null]" "activate = 1" >"$work/openssl.cnf"
  export OPENSSL_CONF SSL_CERT_FILE SSL_CERT_DIR
  OPENSSL_CONF=$(windows_path "$work/openssl.cnf")
  SSL_CERT_FILE=$(windows_path "$work/ca.pem")
  SSL_CERT_DIR=$(windows_path "$work")
  configure "https://127.0.0.1:$tls_port" backup s3cr3t-Pa55 "Backup Set: daily
"
  host list anything
  [ "$rc" = 2 ] || fail "the default CA file was trusted: $out"
  expect_text "$out" "certificate verify failed" "default CA file"
  configure "https://127.0.0.1:$tls_port" backup s3cr3t-Pa55 "Backup Set: daily
CA File: Z:$work/ca.pem
"
  round_trip
  ;;
vqktest_digests)
  start_sim "$users"
  configure "http://127.0.0.1:$stream_port" backup s3cr3t-Pa55 "Backup Set: daily
"
  expected=""
  for piece in 8ul41gss_1_1 8vl41gtv_1_1 9el41j39_1_1; do
    head -c $((RANDOM % 5 * 262144 + 262144 + RANDOM)) /dev/urandom >"$work/$piece"
    host backup "$work/$piece" "$piece"
    [ "$rc" = 0 ] || fail "backup $piece: $out"
    # vqktest reads whole blocks: the last one padded with zeros.
    size=$(stat -c %s "$work/$piece")
    truncate -s $(((size + 262143) / 262144 * 262144)) "$work/$piece"
    expected+="  => Data MD5:    $(md5sum <"$work/$piece" | cut -c1-32 | tr a-f A-F)"$'\n'
  done
  set +e
  out=$(cd "$work" && "$runner" "$prefix" "$vqktest_exe" "$(windows_path "$dll")" 2>&1)
  rc=$?
  set -e
  out=${out//$'\r'/}
  [ "$rc" = 0 ] || fail "vqktest: $out"
  [ "$(grep -F '  => Data MD5:' <<<"$out")"$'\n' = "$expected" ] ||
    fail "digests differ: expected"$'\n'"$expected"$'\n'"got:"$'\n'"$out"
  expect_text "$out" "Session terminated" "vqktest"
  [ -f "$work/vqktest.log" ] || fail "vqktest.log was not opened"
  ;;
refused_logon)
  start_sim "$users" --refuse-logon
  configure "http://127.0.0.1:$stream_port" backup s3cr3t-Pa55 "Backup Set: daily
"
  host list anything
  [ "$rc" = 2 ] || fail "the session opened: $out"
  # The refusal's own text, with no prefix.
  expect_text "$out" "sbtinit2 failed: SBT ERROR 7501 (Logon refused: the server refuses every logon)" "refusal"
  ;;
two_sets)
  start_sim "$users"
  # No "Backup Set": the user sees two sets.
  configure "http://127.0.0.1:$stream_port" twins twinpass
  host list anything
  [ "$rc" = 2 ] || fail "the session opened: $out"
  expect_text "$out" "sbtinit2 failed: SBT ERROR 7501 (More than one backup set matches the provided logon info:
  3 - 'Twin'
  9 - 'TWIN')" "two sets"
  ;;
masked_trace)
  start_sim "$users"
  configure "http://127.0.0.1:$stream_port" backup s3cr3t-Pa55 "Backup Set: daily
"
  host --trace "$(windows_path "$work/trace.log")" --trace-level 2 list anything
  [ "$rc" = 0 ] || fail "list: $out"
  trace=$(cat "$work/trace.log")
  expect_text "$trace" "CApiCallProcessor::sbt_connect: 'http://127.0.0.1:$stream_port' user: backup pass: ********" "trace"
  expect_text "$trace" "CApiCallProcessor::initialize: LEAVE" "trace"
  expect_no_text "$trace" "s3cr3t-Pa55" "trace"
  expect_no_text "$trace" "sbtcommander::" "trace"
  ;;
event_report)
  start_sim "$users"
  configure "http://127.0.0.1:$stream_port" backup s3cr3t-Pa55 "Backup Set: daily
"
  bad_trace=$(windows_path "$work/no-such-dir/trace.log")
  # Wine keeps no event store; it prints the event log calls on fixme:advapi
  # and the string of an error event on err:eventlog.
  WINEDEBUG=-all,err+eventlog,fixme+advapi host --trace "$bad_trace" --trace-level 1 list anything
  [ "$rc" = 2 ] || fail "the session opened: $out"
  expect_text "$out" "sbtinit2 failed: SBT ERROR 7501 (Failed to trace to '$bad_trace'. O/S error: " "failure"
  expect_text "$out" 'RegisterEventSourceW ((null),L"RedevarAvevorUVO")' "event source"
  # Error type, category 0, id 0xFFFFFFFF, no user, one string, no data.
  grep -qE 'ReportEventA \([0-9A-Fa-f]+,0x0001,0x0000,0xffffffff,0+,0x0001,0x00000000,[0-9A-Fa-f]+,0+\)' <<<"$out" ||
    fail "no ReportEventA with the expected arguments: $out"
  expect_text "$out" "err:eventlog:ReportEventW L\"Failed to trace to '" "event string"
  expect_text "$out" "DeregisterEventSource (" "deregistration"
  ;;
*)
  fail "unknown case"
  ;;
esac
echo "passed: $case_name"

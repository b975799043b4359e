#!/usr/bin/env bash
# Starts the test services on 127.0.0.1 with all their data under STATE_DIR:
# PostgreSQL 15, MariaDB 10.11, Redis 7 (plain, ACL user, TLS) and OpenSSH.
# Writes STATE_DIR/env with the QUENRA_TEST_* variables the tests read.
# Running it again while the services run only re-checks them and rewrites env.
#
# Usage: scripts/services/start.sh STATE_DIR
set -uo pipefail

# ---- Test settings (loopback-only throw-away services; none of these guards a real system) ----
PG_PORT=55432
PG_SYSTEM_USER=quenra-pg          # PostgreSQL refuses to run as root
PG_SUPERUSER=postgres
PG_SUPERUSER_PASSWORD=quenra-pg-admin
PG_USER=quenra_test
PG_PASSWORD=quenra_test_pw
PG_DATABASE=quenra_test

MYSQL_PORT=53306
MYSQL_USER=quenra_test
MYSQL_PASSWORD=quenra_test_pw
MYSQL_DATABASE=quenra_test

REDIS_PORT=56379
REDIS_TLS_PORT=56380
REDIS_DEFAULT_PASSWORD=quenra_redis_pw
REDIS_ACL_USER=app
REDIS_ACL_PASSWORD=apppass

SSH_PORT=52222
SSH_USER=quenratest
SSH_PASSWORD=quenra_ssh_pw
# -----------------------------------------------------------------------------------------------

HOST=127.0.0.1
PG_BIN=/usr/lib/postgresql/15/bin
WAIT_SECS=30

if [ $# -ne 1 ]; then
  echo "usage: $0 STATE_DIR" >&2
  exit 2
fi
mkdir -p "$1" || exit 1
STATE=$(cd "$1" && pwd) || exit 1
# One start or stop at a time per STATE_DIR (several test runs may share it). The servers are
# started without fd 9: a server holding the lock would block every later start and stop.
exec 9>"$STATE/.lock"
flock 9

IS_ROOT=0
[ "$(id -u)" -eq 0 ] && IS_ROOT=1

log() { echo "services: $*"; }

# fail NAME LOGFILE MESSAGE: prints the message and the end of the service's log.
fail() {
  echo "services: $1 FAILED: $3" >&2
  if [ -n "$2" ] && [ -f "$2" ]; then
    echo "---- last lines of $2 ----" >&2
    tail -n 25 "$2" >&2
    echo "----" >&2
  fi
  return 1
}

# pid_alive PIDFILE PATTERN: the pid in the file's first line is running a command matching PATTERN.
pid_alive() {
  local pid
  [ -f "$1" ] || return 1
  pid=$(head -n 1 "$1" 2>/dev/null | tr -dc '0-9')
  [ -n "$pid" ] && running "$pid" || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$2"
}

# running PID: the process exists and is not a zombie.
running() {
  kill -0 "$1" 2>/dev/null && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null
}

# wait_until SECONDS COMMAND...: retries the command every 0.1 s; gives up early once the server
# process started by this script ($SERVER_PID, when set) has ended.
wait_until() {
  local limit=$(($1 * 10)) i=0
  shift
  while ! "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -ge $limit ] && return 1
    if [ -n "${SERVER_PID:-}" ] && ! running "$SERVER_PID"; then
      "$@" >/dev/null 2>&1
      return
    fi
    sleep 0.1
  done
}

# Makes every directory above $1 traversable by other users (the PostgreSQL system user).
make_parents_traversable() {
  local d=$1
  while [ "$d" != / ] && [ -n "$d" ]; do
    if ! setpriv --reuid="$PG_SYSTEM_USER" --regid="$PG_SYSTEM_USER" --clear-groups test -x "$d" 2>/dev/null; then
      chmod o+x "$d" || return 1
    fi
    d=$(dirname "$d")
  done
}

# ---------------------------------------------------------------------------------------- PostgreSQL
start_postgres() {
  local dir=$STATE/postgres data=$STATE/postgres/data run=$STATE/postgres/run logf=$STATE/postgres/postgres.log
  local SERVER_PID=""
  local as_pg=()
  mkdir -p "$dir" "$run"
  if [ $IS_ROOT -eq 1 ]; then
    if ! id -u "$PG_SYSTEM_USER" >/dev/null 2>&1; then
      useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$PG_SYSTEM_USER" 2>/dev/null ||
        id -u "$PG_SYSTEM_USER" >/dev/null 2>&1 || { fail postgres "" "cannot create system user $PG_SYSTEM_USER"; return 1; }
    fi
    make_parents_traversable "$STATE" || { fail postgres "" "cannot make the parents of $STATE traversable"; return 1; }
    chown -R "$PG_SYSTEM_USER:" "$dir"
    as_pg=(setpriv --reuid="$PG_SYSTEM_USER" --regid="$PG_SYSTEM_USER" --clear-groups --reset-env)
  fi
  local psql=("$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$run" -p "$PG_PORT" -U "$PG_SUPERUSER")

  if ! pid_alive "$data/postmaster.pid" postgres; then
    if [ ! -f "$data/PG_VERSION" ]; then
      rm -rf "$data"
      local pwfile=$dir/superuser.pw
      printf '%s\n' "$PG_SUPERUSER_PASSWORD" >"$pwfile"
      [ $IS_ROOT -eq 1 ] && chown "$PG_SYSTEM_USER:" "$pwfile"
      if ! "${as_pg[@]}" "$PG_BIN/initdb" -D "$data" -U "$PG_SUPERUSER" --pwfile="$pwfile" \
        --auth-host=scram-sha-256 --auth-local=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1; then
        rm -f "$pwfile"
        fail postgres "$dir/initdb.log" "initdb failed"
        return 1
      fi
      rm -f "$pwfile"
    fi
    rm -f "$data/postmaster.pid"
    setsid "${as_pg[@]}" "$PG_BIN/postgres" -D "$data" -c listen_addresses="$HOST" -p "$PG_PORT" \
      -k "$run" -c fsync=off -c synchronous_commit=off -c full_page_writes=off \
      </dev/null >"$logf" 2>&1 9>&- &
    SERVER_PID=$!
  fi
  if ! wait_until $WAIT_SECS "$PG_BIN/pg_isready" -q -h "$HOST" -p "$PG_PORT"; then
    fail postgres "$logf" "server does not answer on $HOST:$PG_PORT"
    return 1
  fi
  # The socket only accepts local connections with trust auth; the test user goes over TCP with SCRAM.
  if ! "${psql[@]}" -d postgres >"$dir/setup.log" 2>&1 <<SQL; then
SELECT 'CREATE ROLE $PG_USER LOGIN' WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$PG_USER')\gexec
ALTER ROLE $PG_USER WITH LOGIN PASSWORD '$PG_PASSWORD';
SELECT 'CREATE DATABASE $PG_DATABASE OWNER $PG_USER' WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = '$PG_DATABASE')\gexec
SQL
    fail postgres "$dir/setup.log" "creating the test role and database failed"
    return 1
  fi
  log "postgres ready on $HOST:$PG_PORT"
}

# ------------------------------------------------------------------------------------------- MariaDB
start_mariadb() {
  local dir=$STATE/mariadb data=$STATE/mariadb/data sock=$STATE/mariadb/mariadb.sock
  local SERVER_PID=""
  local pidf=$STATE/mariadb/mariadb.pid logf=$STATE/mariadb/mariadb.log
  local run_user
  run_user=$(id -un)
  mkdir -p "$dir"
  local client=(mariadb --no-defaults -S "$sock" -u root)

  if ! pid_alive "$pidf" mariadbd; then
    if [ ! -d "$data/mysql" ]; then
      rm -rf "$data"
      local auth=()
      # Without root the socket plugin cannot map us to root@localhost: fall back to a password-less root.
      [ $IS_ROOT -eq 0 ] && auth=(--auth-root-authentication-method=normal)
      if ! mariadb-install-db --no-defaults --user="$run_user" --datadir="$data" "${auth[@]}" \
        --skip-test-db >"$dir/install.log" 2>&1; then
        fail mariadb "$dir/install.log" "mariadb-install-db failed"
        return 1
      fi
    fi
    rm -f "$pidf" "$sock"
    setsid mariadbd --no-defaults --user="$run_user" --datadir="$data" --socket="$sock" \
      --port="$MYSQL_PORT" --bind-address="$HOST" --pid-file="$pidf" --skip-name-resolve \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
      --innodb-buffer-pool-size=64M --innodb-flush-log-at-trx-commit=0 --max-connections=500 \
      </dev/null >"$logf" 2>&1 9>&- &
    SERVER_PID=$!
  fi
  if ! wait_until $WAIT_SECS mariadb-admin --no-defaults -S "$sock" -u root ping; then
    fail mariadb "$logf" "server does not answer on $HOST:$MYSQL_PORT"
    return 1
  fi
  if ! "${client[@]}" >"$dir/setup.log" 2>&1 <<SQL; then
CREATE DATABASE IF NOT EXISTS \`$MYSQL_DATABASE\`;
CREATE USER IF NOT EXISTS '$MYSQL_USER'@'127.0.0.1' IDENTIFIED BY '$MYSQL_PASSWORD';
CREATE USER IF NOT EXISTS '$MYSQL_USER'@'localhost' IDENTIFIED BY '$MYSQL_PASSWORD';
ALTER USER '$MYSQL_USER'@'127.0.0.1' IDENTIFIED BY '$MYSQL_PASSWORD';
ALTER USER '$MYSQL_USER'@'localhost' IDENTIFIED BY '$MYSQL_PASSWORD';
GRANT ALL PRIVILEGES ON \`$MYSQL_DATABASE\`.* TO '$MYSQL_USER'@'127.0.0.1';
GRANT ALL PRIVILEGES ON \`$MYSQL_DATABASE\`.* TO '$MYSQL_USER'@'localhost';
SQL
    fail mariadb "$dir/setup.log" "creating the test user and database failed"
    return 1
  fi
  log "mariadb ready on $HOST:$MYSQL_PORT"
}

# --------------------------------------------------------------------------------------------- Redis
make_redis_certs() {
  local tls=$1
  [ -f "$tls/server.crt" ] && [ -f "$tls/ca.crt" ] && return 0
  mkdir -p "$tls"
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Quenra Test CA" \
    -keyout "$tls/ca.key" -out "$tls/ca.crt" &&
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
      -keyout "$tls/server.key" -out "$tls/server.csr" &&
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' >"$tls/server.ext" &&
    openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial \
      -days 3650 -extfile "$tls/server.ext" -out "$tls/server.crt"
}

start_redis() {
  local dir=$STATE/redis tls=$STATE/redis/tls conf=$STATE/redis/redis.conf
  local SERVER_PID=""
  local pidf=$STATE/redis/redis.pid logf=$STATE/redis/redis.log
  mkdir -p "$dir"
  if ! make_redis_certs "$tls" >"$dir/certs.log" 2>&1; then
    rm -f "$tls/server.crt"
    fail redis "$dir/certs.log" "creating the TLS certificates failed"
    return 1
  fi
  local cli=(redis-cli -h "$HOST" -p "$REDIS_PORT" --no-auth-warning -a "$REDIS_DEFAULT_PASSWORD")

  if ! pid_alive "$pidf" redis-server; then
    cat >"$conf" <<CONF
bind $HOST
port $REDIS_PORT
tls-port $REDIS_TLS_PORT
tls-cert-file $tls/server.crt
tls-key-file $tls/server.key
tls-ca-cert-file $tls/ca.crt
tls-auth-clients no
daemonize no
pidfile $pidf
dir $dir
logfile ""
save ""
appendonly no
user default on >$REDIS_DEFAULT_PASSWORD ~* &* +@all
user $REDIS_ACL_USER on >$REDIS_ACL_PASSWORD ~app:* &* +@all -@dangerous
CONF
    rm -f "$pidf"
    setsid redis-server "$conf" </dev/null >"$logf" 2>&1 9>&- &
    SERVER_PID=$!
  fi
  if ! wait_until $WAIT_SECS "${cli[@]}" ping; then
    fail redis "$logf" "server does not answer on $HOST:$REDIS_PORT"
    return 1
  fi
  if ! redis-cli --tls --cacert "$tls/ca.crt" -h "$HOST" -p "$REDIS_TLS_PORT" --no-auth-warning \
    -a "$REDIS_DEFAULT_PASSWORD" ping 2>&1 | grep -q PONG; then
    fail redis "$logf" "TLS port $REDIS_TLS_PORT does not answer"
    return 1
  fi
  log "redis ready on $HOST:$REDIS_PORT (TLS on $REDIS_TLS_PORT)"
}

# ------------------------------------------------------------------------------------------- OpenSSH
setup_ssh_user() {
  local key_pub=$1 home
  if ! id -u "$SSH_USER" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/bash "$SSH_USER" 2>/dev/null || id -u "$SSH_USER" >/dev/null 2>&1 || return 1
  fi
  echo "$SSH_USER:$SSH_PASSWORD" | chpasswd || return 1
  home=$(getent passwd "$SSH_USER" | cut -d: -f6)
  mkdir -p "$home" "$home/.ssh" || return 1
  cp "$key_pub" "$home/.ssh/authorized_keys" || return 1
  chown "$SSH_USER:" "$home" && chown -R "$SSH_USER:" "$home/.ssh" && chmod 755 "$home" &&
    chmod 700 "$home/.ssh" && chmod 600 "$home/.ssh/authorized_keys"
}

start_ssh() {
  local dir=$STATE/ssh conf=$STATE/ssh/sshd_config pidf=$STATE/ssh/sshd.pid logf=$STATE/ssh/sshd.log
  local SERVER_PID=""
  if [ $IS_ROOT -eq 0 ]; then
    fail ssh "" "needs root (it creates the user $SSH_USER and uses PAM); run this script as root"
    return 1
  fi
  mkdir -p "$dir" /run/sshd
  chmod 700 "$dir"
  local t
  for t in ed25519 rsa; do
    [ -f "$dir/ssh_host_${t}_key" ] ||
      ssh-keygen -q -t "$t" -N '' -C "quenra-test-host" -f "$dir/ssh_host_${t}_key" >/dev/null ||
      { fail ssh "" "ssh-keygen $t host key failed"; return 1; }
  done
  [ -f "$dir/client_ed25519" ] ||
    ssh-keygen -q -t ed25519 -N '' -C "quenra-test-client" -f "$dir/client_ed25519" >/dev/null ||
    { fail ssh "" "ssh-keygen client key failed"; return 1; }
  setup_ssh_user "$dir/client_ed25519.pub" || { fail ssh "" "creating the user $SSH_USER failed"; return 1; }

  if ! pid_alive "$pidf" sshd; then
    cat >"$conf" <<CONF
ListenAddress $HOST
Port $SSH_PORT
HostKey $dir/ssh_host_ed25519_key
HostKey $dir/ssh_host_rsa_key
PidFile $pidf
PasswordAuthentication yes
KbdInteractiveAuthentication yes
PubkeyAuthentication yes
UsePAM yes
PermitRootLogin no
AllowUsers $SSH_USER
AuthorizedKeysFile .ssh/authorized_keys
Subsystem sftp internal-sftp
MaxSessions 64
MaxStartups 64:30:128
LogLevel INFO
CONF
    if ! /usr/sbin/sshd -t -f "$conf" >"$logf" 2>&1; then
      fail ssh "$logf" "sshd -t rejected $conf"
      return 1
    fi
    rm -f "$pidf"
    setsid /usr/sbin/sshd -D -e -f "$conf" </dev/null >"$logf" 2>&1 9>&- &
    SERVER_PID=$!
  fi
  if ! wait_until $WAIT_SECS ssh_keyscan_ok "$dir/known_hosts" ""; then
    fail ssh "$logf" "server does not answer on $HOST:$SSH_PORT"
    return 1
  fi
  ssh_keyscan_ok "$dir/known_hosts_hashed" -H || { fail ssh "$logf" "ssh-keyscan -H failed"; return 1; }
  log "ssh ready on $HOST:$SSH_PORT"
}

# ssh_keyscan_ok FILE [-H]: writes the server's host keys to FILE; fails while nothing answers.
ssh_keyscan_ok() {
  local out=$1 opt=()
  [ -n "${2:-}" ] && opt=("$2")
  ssh-keyscan -T 2 "${opt[@]}" -t ed25519,rsa -p "$SSH_PORT" "$HOST" >"$out.tmp" 2>/dev/null &&
    [ -s "$out.tmp" ] && mv "$out.tmp" "$out"
}

# ---------------------------------------------------------------------------------------------- main
write_env() {
  local envf=$STATE/env
  cat >"$envf.tmp" <<ENV
# Written by scripts/services/start.sh; source it before running the tests.
export QUENRA_TEST_PG_HOST=$HOST
export QUENRA_TEST_PG_PORT=$PG_PORT
export QUENRA_TEST_PG_USER=$PG_USER
export QUENRA_TEST_PG_PASSWORD=$PG_PASSWORD
export QUENRA_TEST_PG_DATABASE=$PG_DATABASE
export QUENRA_TEST_PG_URL='postgres://$PG_USER:$PG_PASSWORD@$HOST:$PG_PORT/$PG_DATABASE?sslmode=disable'
export QUENRA_TEST_MYSQL_HOST=$HOST
export QUENRA_TEST_MYSQL_PORT=$MYSQL_PORT
export QUENRA_TEST_MYSQL_USER=$MYSQL_USER
export QUENRA_TEST_MYSQL_PASSWORD=$MYSQL_PASSWORD
export QUENRA_TEST_MYSQL_DATABASE=$MYSQL_DATABASE
export QUENRA_TEST_MYSQL_URL='mysql://$MYSQL_USER:$MYSQL_PASSWORD@$HOST:$MYSQL_PORT/$MYSQL_DATABASE'
export QUENRA_TEST_REDIS_HOST=$HOST
export QUENRA_TEST_REDIS_PORT=$REDIS_PORT
export QUENRA_TEST_REDIS_TLS_PORT=$REDIS_TLS_PORT
export QUENRA_TEST_REDIS_PASSWORD=$REDIS_DEFAULT_PASSWORD
export QUENRA_TEST_REDIS_ACL_USER=$REDIS_ACL_USER
export QUENRA_TEST_REDIS_ACL_PASSWORD=$REDIS_ACL_PASSWORD
export QUENRA_TEST_REDIS_URL='redis://default:$REDIS_DEFAULT_PASSWORD@$HOST:$REDIS_PORT/0'
export QUENRA_TEST_REDIS_ACL_URL='redis://$REDIS_ACL_USER:$REDIS_ACL_PASSWORD@$HOST:$REDIS_PORT/0'
export QUENRA_TEST_REDIS_TLS_URL='rediss://default:$REDIS_DEFAULT_PASSWORD@$HOST:$REDIS_TLS_PORT/0'
export QUENRA_TEST_REDIS_CA='$STATE/redis/tls/ca.crt'
export QUENRA_TEST_SSH_HOST=$HOST
export QUENRA_TEST_SSH_PORT=$SSH_PORT
export QUENRA_TEST_SSH_USER=$SSH_USER
export QUENRA_TEST_SSH_PASSWORD=$SSH_PASSWORD
export QUENRA_TEST_SSH_KEY='$STATE/ssh/client_ed25519'
export QUENRA_TEST_SSH_KNOWN_HOSTS='$STATE/ssh/known_hosts'
export QUENRA_TEST_SSH_KNOWN_HOSTS_HASHED='$STATE/ssh/known_hosts_hashed'
ENV
  # Only the lines of services that answered: a test of a missing service then skips (or fails in CI).
  local skip
  for skip in "${FAILED[@]}"; do
    case $skip in
      postgres) sed -i '/QUENRA_TEST_PG_/d' "$envf.tmp" ;;
      mariadb) sed -i '/QUENRA_TEST_MYSQL_/d' "$envf.tmp" ;;
      redis) sed -i '/QUENRA_TEST_REDIS_/d' "$envf.tmp" ;;
      ssh) sed -i '/QUENRA_TEST_SSH_/d' "$envf.tmp" ;;
    esac
  done
  mv "$envf.tmp" "$envf"
}

SERVICES=(postgres mariadb redis ssh)
declare -A JOBS
for s in "${SERVICES[@]}"; do
  "start_$s" >"$STATE/.$s.out" 2>&1 &
  JOBS[$s]=$!
done
FAILED=()
for s in "${SERVICES[@]}"; do
  wait "${JOBS[$s]}" || FAILED+=("$s")
  cat "$STATE/.$s.out"
  rm -f "$STATE/.$s.out"
done
write_env
if [ ${#FAILED[@]} -gt 0 ]; then
  echo "services: not started: ${FAILED[*]} (see the messages above)" >&2
  exit 1
fi
log "all started; environment in $STATE/env"

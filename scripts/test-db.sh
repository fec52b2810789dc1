#!/usr/bin/env bash
# Private database servers for the tests: a PostgreSQL cluster and a MariaDB instance in a
# directory of their own, owned by an unprivileged user, on 127.0.0.1 and free ports.
# Both log every statement they run (pgsql/statements.log, mariadb/statements.log).
#   scripts/test-db.sh start [DIR]   creates and starts both (DIR: a new temporary one);
#                                    prints the variables of `env`
#   scripts/test-db.sh env DIR       QUORIX_TEST_PGSQL_* and QUORIX_TEST_MYSQL_* as NAME=value lines
#   scripts/test-db.sh stop DIR      stops both and removes DIR
set -euo pipefail

as_owner() {
    if [ "$(id -u)" = 0 ]; then
        runuser -u nobody -- "$@"
    else
        "$@"
    fi
}

# A port nothing listens on a moment ago, from the range the kernel does not hand out itself.
free_port() {
    local port
    while true; do
        port=$((20000 + RANDOM % 12000))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || break
    done
    echo "$port"
}

pg_bin() {
    local dir
    dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
    [ -x "$dir/initdb" ] || { echo "PostgreSQL server not installed (scripts/install-deps.sh)" >&2; exit 1; }
    echo "$dir"
}

# Waits up to 30 seconds for a command to succeed.
wait_for() {
    local what=$1
    shift
    for _ in $(seq 1 300); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "$what did not become ready" >&2
    return 1
}

start_pgsql() {
    local dir=$1/pgsql bin port
    bin=$(pg_bin)
    port=$(free_port)
    mkdir -p "$dir"
    [ "$(id -u)" = 0 ] && chown nobody: "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -U quorix --auth=trust -E UTF8 --no-locale >"$dir/initdb.log" 2>&1 || {
        cat "$dir/initdb.log" >&2
        return 1
    }
    # pg_ctl hands the options to a shell: one line.
    local options="-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir -c fsync=off"
    options+=" -c log_statement=all -c logging_collector=on -c log_directory=$dir -c log_filename=statements.log"
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 start -o "$options" >/dev/null || {
        cat "$dir/server.log" >&2
        return 1
    }
    wait_for PostgreSQL "$bin/pg_isready" -q -h 127.0.0.1 -p "$port" -U quorix -d postgres
    "$bin/psql" -q -h 127.0.0.1 -p "$port" -U quorix -d postgres -c "CREATE DATABASE quorix_test" >/dev/null
    cat >>"$1/env" <<VARS
QUORIX_TEST_PGSQL_HOST=127.0.0.1
QUORIX_TEST_PGSQL_PORT=$port
QUORIX_TEST_PGSQL_USER=quorix
QUORIX_TEST_PGSQL_DATABASE=quorix_test
QUORIX_TEST_PGSQL_LOG=$dir/statements.log
VARS
}

start_mariadb() {
    local dir=$1/mariadb port
    port=$(free_port)
    # A private temporary directory: instances started side by side must not share /tmp's
    # temporary tables.
    mkdir -p "$dir/tmp"
    [ "$(id -u)" = 0 ] && chown -R nobody: "$dir"
    as_owner mariadb-install-db --no-defaults --datadir="$dir/data" --auth-root-authentication-method=normal \
        --skip-test-db --tmpdir="$dir/tmp" >"$dir/install.log" 2>&1 || {
        cat "$dir/install.log" >&2
        return 1
    }
    as_owner setsid mariadbd --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --socket="$dir/socket" --port="$port" \
        --bind-address=127.0.0.1 --skip-name-resolve --pid-file="$dir/server.pid" --log-error="$dir/server.log" \
        --general-log=1 --general-log-file="$dir/statements.log" --innodb-buffer-pool-size=16M \
        --skip-log-bin </dev/null >/dev/null 2>&1 &
    wait_for MariaDB mariadb-admin --no-defaults --socket="$dir/socket" -uroot ping || {
        cat "$dir/server.log" >&2
        return 1
    }
    mariadb --no-defaults --socket="$dir/socket" -uroot <<SQL
CREATE DATABASE quorix_test;
CREATE USER 'quorix'@'%' IDENTIFIED BY 'quorix';
GRANT ALL ON quorix_test.* TO 'quorix'@'%';
SQL
    cat >>"$1/env" <<VARS
QUORIX_TEST_MYSQL_HOST=127.0.0.1
QUORIX_TEST_MYSQL_PORT=$port
QUORIX_TEST_MYSQL_SOCKET=$dir/socket
QUORIX_TEST_MYSQL_USER=quorix
QUORIX_TEST_MYSQL_PASSWORD=quorix
QUORIX_TEST_MYSQL_DATABASE=quorix_test
QUORIX_TEST_MYSQL_LOG=$dir/statements.log
VARS
}

stop() {
    local dir=$1
    [ -f "$dir/env" ] || { echo "$dir holds no test databases" >&2; return 1; }
    if [ -d "$dir/pgsql/data" ]; then
        as_owner "$(pg_bin)/pg_ctl" -D "$dir/pgsql/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    if [ -f "$dir/mariadb/server.pid" ]; then
        local pid
        pid=$(cat "$dir/mariadb/server.pid")
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 1 300); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}

case ${1:-} in
    start)
        dir=${2:-$(mktemp -d /tmp/quorix-db.XXXXXX)}
        mkdir -p "$dir"
        chmod 755 "$dir"
        : >"$dir/env"
        # Half-started servers are stopped again.
        if ! (start_pgsql "$dir" && start_mariadb "$dir"); then
            stop "$dir"
            exit 1
        fi
        echo "QUORIX_TEST_DB_DIR=$dir" >>"$dir/env"
        cat "$dir/env"
        ;;
    env) cat "${2:?directory}/env" ;;
    stop) stop "${2:?directory}" ;;
    *)
        echo "usage: $0 start [DIR] | env DIR | stop DIR" >&2
        exit 2
        ;;
esac

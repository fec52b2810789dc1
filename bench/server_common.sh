# Shared by the benches that run real servers: ports, Apache's common configuration, a
# php-fpm pool behind an Apache front, and the CPU and memory of processes read from /proc.
# Expects BENCH (the document root), APACHE_MODULES, workers (Apache's processes and the
# pool's) and the array pids (what the bench stops at its end) from the bench that sources it.

die() {
    echo "bench: $*" >&2
    exit 1
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
    for _ in $(seq 100); do
        (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.1
    done
    die "nothing listens on port $1: $2"
}

apache_common() {
    local dir=$1 port=$2
    cat <<EOF
ServerRoot $dir
ServerName localhost
Listen 127.0.0.1:$port
PidFile $dir/httpd.pid
DefaultRuntimeDir $dir
Mutex file:$dir default
ErrorLog $dir/error.log
LoadModule mpm_prefork_module $APACHE_MODULES/mod_mpm_prefork.so
LoadModule authz_core_module $APACHE_MODULES/mod_authz_core.so
LoadModule dir_module $APACHE_MODULES/mod_dir.so
User nobody
Group nogroup
StartServers $workers
MinSpareServers $workers
MaxSpareServers $workers
ServerLimit $workers
MaxRequestWorkers $workers
MaxConnectionsPerChild 0
KeepAlive Off
LogFormat "%s %U" plain
CustomLog $dir/access.log plain
DocumentRoot $BENCH
<Directory $BENCH>
  Require all granted
  FallbackResource /page.php
</Directory>
EOF
}

# Servers run in sessions of their own: Apache, stopping, signals its whole process group,
# which would otherwise be the bench's.

# A static php-fpm pool of `workers` with php.ini `ini` and an access log, under `dir`,
# behind an Apache front that hands it the .php requests. Sets POOL_MASTER (the pool's
# master process) and POOL_PORT (the front's).
start_fpm_pool() {
    local dir=$1 ini=$2 fpm_port
    fpm_port=$(free_port)
    mkdir -p "$dir/front"
    cat >"$dir/php-fpm.conf" <<EOF
[global]
error_log = $dir/fpm.log
pid = $dir/fpm.pid
daemonize = no
[www]
user = nobody
group = nogroup
listen = 127.0.0.1:$fpm_port
pm = static
pm.max_children = $workers
access.log = $dir/access.log
access.format = "%s %r"
clear_env = no
EOF
    PHP_INI_SCAN_DIR= setsid php-fpm8.2 -c "$ini" -y "$dir/php-fpm.conf" -F -R >"$dir/out" 2>&1 &
    pids+=($!)
    POOL_MASTER=$!
    wait_for_port "$fpm_port" "$(cat "$dir/out" 2>/dev/null)"
    POOL_PORT=$(free_port)
    {
        apache_common "$dir/front" "$POOL_PORT"
        echo "LoadModule proxy_module $APACHE_MODULES/mod_proxy.so"
        echo "LoadModule proxy_fcgi_module $APACHE_MODULES/mod_proxy_fcgi.so"
        echo "<FilesMatch \"\\.php\$\">"
        echo "  SetHandler \"proxy:fcgi://127.0.0.1:$fpm_port\""
        echo "</FilesMatch>"
    } >"$dir/front/httpd.conf"
    setsid apache2 -f "$dir/front/httpd.conf" -DFOREGROUND >"$dir/front/out" 2>&1 &
    pids+=($!)
    wait_for_port "$POOL_PORT" "$(cat "$dir/front/out" 2>/dev/null)"
}

# The PHP processes of a server: its master and the master's children.
php_processes() {
    local master=$1
    echo "$master"
    pgrep -P "$master" || true
}

# Nanoseconds on CPU of the threads of `pids`: all of them, and those that are not the
# process's main thread (the extension's worker and ZeroMQ's I/O thread).
cpu_ns() {
    local all=0 others=0 pid task ns
    for pid in "$@"; do
        for task in /proc/"$pid"/task/*; do
            ns=$(cut -d' ' -f1 "$task/schedstat" 2>/dev/null) || continue
            all=$((all + ns))
            [[ ${task##*/} == "$pid" ]] || others=$((others + ns))
        done
    done
    echo "$all $others"
}

# Context switches, voluntary and not, of all threads of `pids`.
context_switches() {
    local pid
    for pid in "$@"; do cat /proc/"$pid"/task/*/status 2>/dev/null || true; done |
        awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

pss_kib() {
    local total=0 pid kib
    for pid in "$@"; do
        kib=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null) || continue
        total=$((total + ${kib:-0}))
    done
    echo "$total"
}

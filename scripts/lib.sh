# Helpers shared by the scripts: the service's state as qv-keyctl reports it.

# The process id of the running service, or nothing. Only the tool's own leading members are
# read: the rest of the line is the service account's status file, which may say anything.
service_pid() {
    "${QV_KEYCTL:-/usr/bin/qv-keyctl}" --json service status 2>/dev/null | head -n 1 |
        sed -n 's/^{"running":true,"pid":\([0-9][0-9]*\),.*/\1/p'
}

# Waits up to $1 tenths of a second for the service to run (or, with "stopped", to stop).
wait_for_service() {
    local tenths=$1 want=${2:-running}
    for _ in $(seq 1 "$tenths"); do
        if [ "$want" = running ] && [ -n "$(service_pid)" ]; then return 0; fi
        if [ "$want" = stopped ] && [ -z "$(service_pid)" ]; then return 0; fi
        sleep 0.1
    done
    return 1
}

# Starts the installed service: through systemd where it runs, directly otherwise.
start_service() {
    if [ -d /run/systemd/system ]; then
        systemctl daemon-reload
        systemctl enable qv-engine-kv.service
        systemctl restart qv-engine-kv.service
    else
        /usr/sbin/qv-engine-kv
    fi
    wait_for_service 100 running
}

# Stops the service (SIGTERM) and waits for it.
stop_service() {
    if [ -d /run/systemd/system ] && systemctl is-active --quiet qv-engine-kv.service; then
        systemctl stop qv-engine-kv.service
    fi
    local pid
    pid=$(service_pid)
    # Signalled only when it is the installed daemon.
    if [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" | sed 's/ (deleted)$//')" = /usr/sbin/qv-engine-kv ]; then
        kill -TERM "$pid"
    fi
    wait_for_service 300 stopped
}

# Fails unless every relative link of the README and the documents installed in $1 (a
# /usr/share/doc/qv-engine-kv) leads to something installed.
check_doc_links() {
    local page link
    for page in "$1"/README.md "$1"/docs/*.md; do
        for link in $(grep -o '](\([a-z_./-]*\)\(#[a-z-]*\)\{0,1\})' "$page" | sed 's/^](//; s/#.*//; s/)$//' | sort -u); do
            [ -e "$(dirname "$page")/$link" ] || {
                echo "the installed $page links to $link, which is not installed" >&2
                return 1
            }
        done
    done
}

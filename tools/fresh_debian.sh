#!/usr/bin/env bash
# Runs the README's set-up lines, as the README writes them, in a new minimal
# Debian 12 made by debootstrap in a chroot, and times each line: proof that
# they work on a fresh machine. As root; about eight minutes on two cores, so
# not part of CI.
#   bash tools/fresh_debian.sh [transcript]    (default build/fresh_debian.log)
# CALVOX_CHROOT_CPUS=0-1 pins the run to those CPUs (taskset's list), to time
# the build as on a smaller machine. Start it from a shell, not as a script's
# background job (cmd &): such a job ignores SIGINT, and the Ctrl-C tests then
# wait for an interrupt that never comes.
set -euo pipefail
checkout=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$checkout/build"
transcript=$(realpath "${1:-$checkout/build/fresh_debian.log}")
mirror=http://deb.debian.org/debian
target=$(mktemp -d /var/tmp/calvox-debian.XXXXXX)
chmod 755 "$target"  # the chroot's root: other users (the tests' nobody) pass through it

unmount_all() {
    for point in dev/pts dev sys proc; do
        mountpoint -q "$target/$point" && umount -l "$target/$point"
    done
    return 0
}
cleanup() {
    unmount_all
    rm -rf --one-file-system "$target"
}
trap cleanup EXIT

# The README's set-up: every ```sh block of its "## Set-up" section, in order.
setup_lines() {
    awk '/^## /{inside = ($0 == "## Set-up")} inside && /^```/{fenced = !fenced; next}
         inside && fenced && !/^#/ && NF' "$checkout/README.md"
}

# The pip index settings of this machine (configuration files and PIP_*
# variables), minus locations on this machine's disk, which the chroot lacks.
pip_settings() {
    echo "[global]"
    python3 -m pip config list 2>/dev/null |
        sed -nE "s/^(global|:env:)\.(index-url|extra-index-url|trusted-host|default-timeout)='(.*)'$/\2 = \3/p" |
        sed -E 's#file://[^ ]*##g; /= *$/d'
    local cert
    cert=$(python3 -m pip config list 2>/dev/null | sed -nE "s/^(global|:env:)\.cert='(.*)'$/\2/p" | tail -n 1)
    if [ -n "$cert" ]; then
        cp "$cert" "$target/etc/pip-host-ca.crt"
        echo "cert = /etc/pip-host-ca.crt"
    fi
}

# Each line is echoed, run and timed; the first that fails ends the run.
setup_script() {
    echo 'cd /root/calvox'
    while IFS= read -r line; do
        printf 'echo %q; start=$SECONDS\n' "\$ $line"
        printf '%s || { echo "failed with status $?"; exit 1; }\n' "$line"
        printf 'echo "== $((SECONDS - start)) s"\n'
    done < <(setup_lines)
}

command -v debootstrap >/dev/null || {
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap
}
[ -n "$(setup_lines)" ] || { echo "no set-up lines found in README.md" >&2; exit 1; }

{
    echo "== debootstrap bookworm (minbase, with sudo as a fresh install has it)"
    start=$SECONDS
    debootstrap --variant=minbase --include=sudo bookworm "$target" "$mirror" >/dev/null
    echo "== $((SECONDS - start)) s"
} 2>&1 | tee "$transcript"

# The network as this machine reaches it: name service, the mirror's apt
# settings (a mirror of a snapshot has Release files past their date) and PyPI.
cp /etc/resolv.conf "$target/etc/resolv.conf"
apt-config dump | grep -E '^Acquire::Check-(Valid-Until|Date) ' > "$target/etc/apt/apt.conf.d/99host-mirror" || true
pip_settings > "$target/etc/pip.conf"

mkdir "$target/root/calvox"
(cd "$checkout" && git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - | tar -xf - -C "$target/root/calvox")
setup_script > "$target/root/setup.sh"

mount -t proc proc "$target/proc"
mount -t sysfs sys "$target/sys"
mount --bind /dev "$target/dev"
mount --bind /dev/pts "$target/dev/pts"

pin=()
[ -z "${CALVOX_CHROOT_CPUS:-}" ] || pin=(taskset -c "$CALVOX_CHROOT_CPUS")
status=0
"${pin[@]}" chroot "$target" /usr/bin/env -i HOME=/root TERM=dumb LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash /root/setup.sh </dev/null 2>&1 | tee -a "$transcript" || status=$?
echo "== transcript in $transcript"
exit "$status"

# Sourced by the run and test commands: installs the Debian packages they need when
# they are missing (as root), or names the missing ones and stops.
# Usage: tw_need_packages pkg...
tw_need_packages() {
    local missing=()
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$p")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing Debian packages: ${missing[*]}" >&2
        echo "Install them with: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
    if [ -z "${TW_APT_UPDATED:-}" ]; then
        apt-get update -q </dev/null
        TW_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}" </dev/null
}

TW_BUILD_PACKAGES=(cmake ninja-build g++ libgtest-dev libexpat1-dev)

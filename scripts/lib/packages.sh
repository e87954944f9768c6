# Sourced by scripts/setup, scripts/portable and bench/setup: installs the
# Debian packages that are not installed yet, in one apt-get run.

# install_packages WHO PACKAGE...: WHO names the script in its one line of output.
# Root installs directly, anyone else through sudo. Another apt-get that holds
# dpkg's lock (a neighbour's build on a shared machine) is waited for, not an error.
install_packages() {
  local who=$1 sudo="" p
  shift
  local missing=()
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "$who: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "${missing[@]}" >/dev/null
}

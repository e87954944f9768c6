# Sourced by scripts/container-test: the Debian system that the test boots in
# a container, made once by debootstrap and kept outside the checkout, where
# scripts/portable keeps its libcurl build, so that every later run and every
# clone finds it. Each boot lays a throwaway layer over it (--volatile=overlay):
# the kept tree never changes after it is made.

container_cache=${QUENDRIL_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quendril-agent}/container
container_suite=bookworm
# systemd as PID 1, the run-time libraries of the package's Depends, and what
# the test drives inside: logrotate for the package's file, openssl for keys.
container_packages=systemd,systemd-sysv,dbus,logrotate,openssl,ca-certificates,libcurl4,libyaml-cpp0.7,libfmt9,libssl3

# The mirror that apt on this machine uses, for debootstrap to take the same.
container_mirror() {
  local uri
  uri=$(grep -rhoE '^(URIs:|deb) +https?://[^ ]+' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null |
    awk '{print $2}' | grep -E '/debian/?$' | head -1)
  echo "${uri:-http://deb.debian.org/debian}"
}

# container_root: prints the directory of the kept tree, making it first when
# it is missing or was made from another list of packages. A tree that
# debootstrap did not finish is made again from scratch.
container_root() {
  local root=$container_cache/$container_suite stamp
  stamp="$container_suite $container_packages"
  if [ "$(cat "$root.stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$root" "$root.stamp"
    mkdir -p "$container_cache"
    echo "container: making $root with debootstrap (once; a few minutes)" >&2
    debootstrap --variant=minbase --include="$container_packages" "$container_suite" "$root" \
      "$(container_mirror)" >"$root.log" 2>&1 || {
      tail -20 "$root.log" >&2
      return 1
    }
    echo "$stamp" >"$root.stamp"
  fi
  echo "$root"
}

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
# The servers of docs/recipes.md, which the recipe checks run under their own
# units: Debian's packages, without the packages they only recommend.
container_servers="nginx-light apache2 haproxy postfix dovecot-imapd postgresql tomcat10"
# Their units, disabled in the kept tree: the booted system starts none of
# them until a check has configured it.
container_server_units="nginx apache2 haproxy postfix dovecot postgresql tomcat10"

# The mirror that apt on this machine uses, for debootstrap to take the same.
container_mirror() {
  local uri
  uri=$(grep -rhoE '^(URIs:|deb) +https?://[^ ]+' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null |
    awk '{print $2}' | grep -E '/debian/?$' | head -1)
  echo "${uri:-http://deb.debian.org/debian}"
}

# container_servers_into ROOT: installs the servers into the tree. Not through
# debootstrap's --include, whose configuration in a chroot would start them on
# this machine's ports (the container shares its network): apt runs in a
# container that is not booted, while a policy-rc.d refuses every start.
# Postfix is told to deliver locally, so that it has a main.cf to start with.
container_servers_into() {
  local root=$1 status=0
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  systemd-nspawn --quiet --directory="$root" --register=no --keep-unit --machine=quendril-build --pipe \
    env DEBIAN_FRONTEND=noninteractive servers="$container_servers" units="$container_server_units" sh -ec '
      echo "postfix postfix/main_mailer_type select Local only" | debconf-set-selections
      echo "postfix postfix/mailname string mail.container.test" | debconf-set-selections
      apt-get update -q
      apt-get install -y -q --no-install-recommends $servers
      apt-get clean
      rm -rf /var/lib/apt/lists/*
      systemctl disable $units' </dev/null || status=$?
  rm -f "$root/usr/sbin/policy-rc.d"
  return "$status"
}

# container_root: prints the directory of the kept tree, making it first when
# it is missing or was made from another list of packages. A tree that
# debootstrap or the servers' installation did not finish is made again from
# scratch.
container_root() {
  local root=$container_cache/$container_suite stamp
  stamp="$container_suite $container_packages $container_servers"
  if [ "$(cat "$root.stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$root" "$root.stamp"
    mkdir -p "$container_cache"
    echo "container: making $root with debootstrap and the servers (once; a few minutes)" >&2
    { debootstrap --variant=minbase --include="$container_packages" "$container_suite" "$root" \
      "$(container_mirror)" && container_servers_into "$root"; } >"$root.log" 2>&1 || {
      tail -20 "$root.log" >&2
      return 1
    }
    echo "$stamp" >"$root.stamp"
  fi
  echo "$root"
}

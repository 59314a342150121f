#!/usr/bin/env bash
# Checks the install layout, the systemd units and the Debian package of a
# built tree.
#
#   check_package.sh layout|units|contents|install BUILD_DIR SOURCE_DIR VERSION
#
#   layout    `cmake --install` into scratch roots: files, modes, the units'
#             paths for the prefixes /usr and /opt/kestrelsync, the settings
#             component and that it never replaces an edited settings file.
#   units     `systemd-analyze verify` of the installed units, warnings included,
#             the templates too, whose hardening is the single unit's.
#   contents  builds the .deb with scripts/package (dpkg-buildpackage); control fields, the
#             exact file list with modes and owners, conffiles, maintainer
#             scripts, the packaged files themselves, and lintian's
#             verdict (no error, no warning that is not overridden).
#   install   the real thing on this machine (root only): dpkg -i, the account,
#             the settings folder, the installed binary as root and as the
#             service account, reinstall over an edited settings file, dpkg -r,
#             dpkg -P. It skips when the machine already has anything of a
#             kestrelsync installation, and leaves the machine as it found it.
#             KESTRELSYNC_SKIP_PACKAGE_INSTALL=1 skips it.
#
# Exit status: 0 passed, 77 skipped (the reason is printed), other failed.
set -euo pipefail
export LC_ALL=C
# dpkg, runuser and the account tools live in sbin, which a user's PATH may lack.
export PATH="$PATH:/usr/sbin:/sbin"

mode=$1 build=$(realpath "$2") source=$(realpath "$3") version=$4
cmake_cmd=${KESTRELSYNC_CMAKE:-cmake}

work=$build/package-test/$mode
rm -rf "$work"
mkdir -p "$work"

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
need() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || skip "$tool not found; install it to run this test"
  done
}

# expect_same WHAT WANT GOT: fails with a diff when the texts differ.
expect_same() {
  if [ "$2" != "$3" ]; then
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
    fail "$1 differs (- expected, + found)"
  fi
}

# run_logged LOG CMD...: runs CMD with its output in LOG, shown when it fails.
run_logged() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1 </dev/null; then
    cat "$log" >&2
    fail "$* failed"
  fi
}

# Files and links under ROOT as "mode ./path", sorted.
file_modes() { (cd "$1" && find . -mindepth 1 ! -type d -printf '%m %p\n' | sort); }

unit_line() { grep -E "^$2=" "$1" || true; }

# The units' paths must follow the prefix the tree was installed with.
check_unit_paths() {
  local units=$1 bin=$2 settings=$3
  expect_same "ExecStart of $units/kestrelsync.service" "ExecStart=$bin" \
    "$(unit_line "$units/kestrelsync.service" ExecStart)"
  expect_same "WorkingDirectory of $units/kestrelsync.service" "WorkingDirectory=$settings" \
    "$(unit_line "$units/kestrelsync.service" WorkingDirectory)"
  expect_same "ExecStart of $units/kestrelsync@.service" "ExecStart=$bin" \
    "$(unit_line "$units/kestrelsync@.service" ExecStart)"
  # Each instance its own settings and runtime folder: instances never block
  # each other.
  expect_same "WorkingDirectory of $units/kestrelsync@.service" "WorkingDirectory=$settings/%i" \
    "$(unit_line "$units/kestrelsync@.service" WorkingDirectory)"
  expect_same "RuntimeDirectory of $units/kestrelsync@.service" "RuntimeDirectory=kestrelsync-%i" \
    "$(unit_line "$units/kestrelsync@.service" RuntimeDirectory)"
}

readme_line() { [ ! -f "$source/README.md" ] || printf '%s\n' "$1"; }

install_tree() {  # PREFIX DESTDIR [COMPONENT]
  run_logged "$work/install.log" env DESTDIR="$2" \
    "$cmake_cmd" --install "$build" --prefix "$1" ${3:+--component "$3"}
}

# systemd-analyze resolves the units' dependencies (sysinit.target, ...) and
# ExecStart inside ROOT: give it the host's own units there.
verify_units() {  # ROOT UNIT...
  local root=$1 out status=0
  shift
  mkdir -p "$root/lib/systemd/system"
  # The host's units but its own kestrelsync ones, never over the units under
  # test (the package's are in ROOT/lib/systemd/system themselves).
  (cd "$host_units" && find . -mindepth 1 -maxdepth 1 ! -name 'kestrelsync.*' \
    ! -name 'kestrelsync@.*' -print0 | xargs -0 -r cp -a -n -t "$root/lib/systemd/system/")
  out=$(systemd-analyze verify --man=no --root="$root" "$@" 2>&1) || status=$?
  if [ "$status" -ne 0 ] || [ -n "$out" ]; then
    printf '%s\n' "$out" >&2
    fail "systemd-analyze verify $*"
  fi
}

# Sets host_units to the folder of this machine's systemd units; fails when
# there is none (or no systemd-analyze to verify with).
find_host_units() {
  host_units=""
  command -v systemd-analyze >/dev/null || return 1
  local d
  for d in /usr/lib/systemd/system /lib/systemd/system; do
    if [ -f "$d/sysinit.target" ]; then
      host_units=$(realpath "$d")
      return 0
    fi
  done
  return 1
}

build_deb() {
  need dpkg dpkg-deb dpkg-buildpackage dh
  # The package one check made is reused while nothing it is made of changed.
  local out=$build/package-test/deb
  deb=$out/kestrelsync_${version}_$(dpkg --print-architecture).deb
  if [ -f "$deb" ] && [ -z "$(find "$source/src" "$source/CMakeLists.txt" "$source/packaging" \
    "$source/debian" "$source/.env.example" "$source/README.md" -newer "$deb" -print -quit \
    2>/dev/null)" ]; then
    echo "using $deb"
    return
  fi
  run_logged "$work/package.log" "$source/scripts/package" "$out"
  [ -f "$deb" ] || { cat "$work/package.log" >&2; fail "scripts/package made no $deb"; }
}

check_layout() {
  local root=$work/usr
  install_tree /usr "$root"
  expect_same "files installed with prefix /usr" "$(
    echo "644 ./usr/lib/systemd/system/kestrelsync.service"
    echo "644 ./usr/lib/systemd/system/kestrelsync.timer"
    echo "644 ./usr/lib/systemd/system/kestrelsync@.service"
    echo "644 ./usr/lib/systemd/system/kestrelsync@.timer"
    readme_line "644 ./usr/share/doc/kestrelsync/README.md"
    echo "644 ./usr/share/doc/kestrelsync/changelog.gz"
    echo "644 ./usr/share/doc/kestrelsync/copyright"
    echo "644 ./usr/share/doc/kestrelsync/examples/env.example"
    echo "644 ./usr/share/doc/kestrelsync/examples/kestrelsync.rules.yml"
    echo "644 ./usr/share/lintian/overrides/kestrelsync"
    echo "644 ./usr/share/man/man1/kestrelsync.1.gz"
    echo "755 ./usr/bin/kestrelsync"
  )" "$(file_modes "$root")"
  check_unit_paths "$root/usr/lib/systemd/system" /usr/bin/kestrelsync /etc/kestrelsync
  cmp "$source/.env.example" "$root/usr/share/doc/kestrelsync/examples/env.example"
  cmp "$source/packaging/kestrelsync.timer" "$root/usr/lib/systemd/system/kestrelsync.timer"
  cmp "$source/packaging/kestrelsync@.timer" "$root/usr/lib/systemd/system/kestrelsync@.timer"
  cmp "$source/debian/copyright" "$root/usr/share/doc/kestrelsync/copyright"
  cmp "$source/debian/changelog" <(gzip -dc "$root/usr/share/doc/kestrelsync/changelog.gz")
  cmp "$source/packaging/kestrelsync.1" <(gzip -dc "$root/usr/share/man/man1/kestrelsync.1.gz")

  root=$work/opt
  install_tree /opt/kestrelsync "$root"
  [ -x "$root/opt/kestrelsync/bin/kestrelsync" ] || fail "no binary under /opt/kestrelsync/bin"
  [ ! -e "$root/etc" ] || fail "an install under /opt/kestrelsync wrote to /etc"
  check_unit_paths "$root/opt/kestrelsync/lib/systemd/system" /opt/kestrelsync/bin/kestrelsync \
    /opt/kestrelsync/etc/kestrelsync

  # The settings file: only on request, root-only until the package's postinst
  # opens it to the service's group, and never over an existing one.
  root=$work/settings
  install_tree /usr "$root" settings
  expect_same "files of the settings component" "640 ./etc/kestrelsync/.env" \
    "$(file_modes "$root")"
  expect_same "mode of /etc/kestrelsync" 750 "$(stat -c %a "$root/etc/kestrelsync")"
  cmp "$source/.env.example" "$root/etc/kestrelsync/.env"
  echo "PANORAMA_HOST=edited.example.com" >"$root/etc/kestrelsync/.env"
  install_tree /usr "$root" settings
  expect_same "edited settings file after a second install" "PANORAMA_HOST=edited.example.com" \
    "$(cat "$root/etc/kestrelsync/.env")"
  grep -q "Keeping: $root/etc/kestrelsync/.env" "$work/install.log" ||
    fail "the second install did not say it kept the settings file"
}

check_units() {
  need systemd-analyze
  find_host_units || skip "no systemd units on this machine (sysinit.target) to verify against"
  local root=$work/root
  install_tree /usr "$root"
  install_tree /opt/kestrelsync "$root"
  verify_units "$root" "$root/usr/lib/systemd/system/kestrelsync.service" \
    "$root/usr/lib/systemd/system/kestrelsync.timer" \
    "$root/usr/lib/systemd/system/kestrelsync@.service" \
    "$root/usr/lib/systemd/system/kestrelsync@.timer"
  verify_units "$root" "$root/opt/kestrelsync/lib/systemd/system/kestrelsync.service" \
    "$root/opt/kestrelsync/lib/systemd/system/kestrelsync@.service"
  # The template is the single unit per instance: the same hardening, line
  # for line.
  local units=$root/usr/lib/systemd/system
  expect_same "hardening of kestrelsync@.service" \
    "$(sed -n '/^NoNewPrivileges=/,$p' "$units/kestrelsync.service")" \
    "$(sed -n '/^NoNewPrivileges=/,$p' "$units/kestrelsync@.service")"
}

check_contents() {
  build_deb
  local arch field
  arch=$(dpkg --print-architecture)
  for field in Package:kestrelsync "Version:$version" "Architecture:$arch" Section:admin \
    Priority:optional Recommends:ca-certificates \
    "Description:firewall inventory synchronization from Panorama to Salesforce"; do
    expect_same "control field ${field%%:*}" "${field#*:}" \
      "$(dpkg-deb --field "$deb" "${field%%:*}" | head -n 1)"
  done
  [[ "$(dpkg-deb --field "$deb" Maintainer)" == *"<"*@*">" ]] || fail "Maintainer has no address"

  # Depends: what dpkg-shlibdeps found for the binary (versioned), and adduser.
  local depends want
  depends=$(dpkg-deb --field "$deb" Depends)
  for want in 'adduser' 'libc6 \(>= [^)]+\)' 'libcurl4 \(>= [^)]+\)' 'libexpat1 \(>= [^)]+\)' \
    'libfmt[0-9]+ \(>= [^)]+\)' 'libstdc\+\+6 \(>= [^)]+\)'; do
    grep -qE "(^|, )$want(,|$)" <<<"$depends" || fail "Depends lacks $want: $depends"
  done

  expect_same "package contents" "$(
    cat <<'EOF'
drwxr-xr-x root/root ./
drwxr-xr-x root/root ./etc/
drwxr-x--- root/root ./etc/kestrelsync/
-rw-r----- root/root ./etc/kestrelsync/.env
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/kestrelsync.service
-rw-r--r-- root/root ./lib/systemd/system/kestrelsync.timer
-rw-r--r-- root/root ./lib/systemd/system/kestrelsync@.service
-rw-r--r-- root/root ./lib/systemd/system/kestrelsync@.timer
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/kestrelsync
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/kestrelsync/
EOF
    readme_line "-rw-r--r-- root/root ./usr/share/doc/kestrelsync/README.md"
    echo "-rw-r--r-- root/root ./usr/share/doc/kestrelsync/changelog.gz"
    echo "-rw-r--r-- root/root ./usr/share/doc/kestrelsync/copyright"
    echo "drwxr-xr-x root/root ./usr/share/doc/kestrelsync/examples/"
    echo "-rw-r--r-- root/root ./usr/share/doc/kestrelsync/examples/env.example"
    echo "-rw-r--r-- root/root ./usr/share/doc/kestrelsync/examples/kestrelsync.rules.yml"
    echo "drwxr-xr-x root/root ./usr/share/lintian/"
    echo "drwxr-xr-x root/root ./usr/share/lintian/overrides/"
    echo "-rw-r--r-- root/root ./usr/share/lintian/overrides/kestrelsync"
    echo "drwxr-xr-x root/root ./usr/share/man/"
    echo "drwxr-xr-x root/root ./usr/share/man/man1/"
    echo "-rw-r--r-- root/root ./usr/share/man/man1/kestrelsync.1.gz"
  )" "$(dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6 }' | sort -k3)"

  local control=$work/control tree=$work/tree script
  dpkg-deb --control "$deb" "$control"
  expect_same "conffiles" "/etc/kestrelsync/.env" "$(cat "$control/conffiles")"
  for script in postinst prerm postrm; do
    expect_same "mode of $script" 755 "$(stat -c %a "$control/$script")"
    sh -n "$control/$script" || fail "$script does not parse"
    ! grep -q '#DEBHELPER#' "$control/$script" || fail "$script still holds #DEBHELPER#"
  done
  # debhelper's systemd part for the single units, the package's own for the
  # instances of the templates.
  grep -q 'deb-systemd-invoke stop .*kestrelsync.service.*kestrelsync.timer' "$control/prerm" ||
    fail "prerm does not stop kestrelsync.service and kestrelsync.timer"
  grep -q "deb-systemd-invoke stop 'kestrelsync@\*.timer' 'kestrelsync@\*.service'" "$control/prerm" ||
    fail "prerm does not stop the instances"
  grep -q 'deb-systemd-helper purge .*kestrelsync.timer' "$control/postrm" ||
    fail "postrm does not purge the timer's enablement"
  ! grep -q 'deb-systemd-helper enable\b' "$control/postinst" ||
    grep -q 'was-enabled' "$control/postinst" || fail "postinst enables the timer on a first install"
  if command -v shellcheck >/dev/null; then
    shellcheck -s sh "$control/postinst" "$control/prerm" "$control/postrm" ||
      fail "shellcheck found faults in the maintainer scripts"
  else
    echo "note: shellcheck not found, maintainer scripts only parsed with sh -n"
  fi

  dpkg-deb --extract "$deb" "$tree"
  cmp "$source/.env.example" "$tree/etc/kestrelsync/.env"
  cmp "$source/.env.example" "$tree/usr/share/doc/kestrelsync/examples/env.example"
  [ ! -f "$source/README.md" ] || cmp "$source/README.md" "$tree/usr/share/doc/kestrelsync/README.md"
  check_unit_paths "$tree/lib/systemd/system" /usr/bin/kestrelsync /etc/kestrelsync
  [[ "$(file -b "$tree/usr/bin/kestrelsync")" == ELF*", stripped" ]] ||
    fail "the packaged binary is not a stripped ELF executable: $(file -b "$tree/usr/bin/kestrelsync")"
  if find_host_units; then
    verify_units "$tree" "$tree/lib/systemd/system/kestrelsync.service" \
      "$tree/lib/systemd/system/kestrelsync.timer" \
      "$tree/lib/systemd/system/kestrelsync@.service" \
      "$tree/lib/systemd/system/kestrelsync@.timer"
  else
    echo "note: no systemd-analyze or systemd units here, the packaged units are not verified"
  fi

  # Debian's own checks, pedantic and informational tags included: none
  # shown, every one the package overrides carries its reason there.
  need lintian
  local verdict status=0
  verdict=$(lintian --allow-root --pedantic -I --fail-on error,warning,info,pedantic "$deb" 2>&1) ||
    status=$?
  if [ "$status" -ne 0 ] || grep -qE '^[EWIPX]: ' <<<"$verdict"; then
    printf '%s\n' "$verdict" >&2
    fail "lintian --pedantic -I found tags in $deb"
  fi
}

# --- install ----------------------------------------------------------------

package_status() { dpkg-query -W -f='${db:Status-Abbrev}' kestrelsync 2>/dev/null || true; }

# The last line of the job's standard output must be the fatal line for
# PANORAMA_HOST, with exit status 1.
expect_missing_host() {  # LOG STATUS
  local want="^\[FTAL\] [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2} La variable d'environnement 'PANORAMA_HOST' n'est pas correctement définie\.$"
  [ "$2" -eq 1 ] || { cat "$1" >&2; fail "the installed job ended with status $2, not 1"; }
  tail -n 1 "$1" | grep -qE "$want" || { cat "$1" >&2; fail "the installed job did not end with the fatal line for PANORAMA_HOST"; }
}

installed_here=0 account_existed=0 group_existed=0
cleanup() {
  if [ "$installed_here" = 1 ] && [ -n "$(package_status)" ]; then
    dpkg --purge kestrelsync >/dev/null 2>&1 || true
  fi
  if [ "$account_existed" = 0 ] && getent passwd kestrelsync >/dev/null; then
    userdel kestrelsync || true
  fi
  if [ "$group_existed" = 0 ] && getent group kestrelsync >/dev/null; then
    groupdel kestrelsync || true
  fi
}

check_install() {
  [ "${KESTRELSYNC_SKIP_PACKAGE_INSTALL:-0}" = 1 ] && skip "KESTRELSYNC_SKIP_PACKAGE_INSTALL=1"
  [ "$(id -u)" -eq 0 ] || skip "installs the package on this machine: run as root"
  need dpkg dpkg-query getent runuser userdel groupdel
  local status path
  status=$(package_status)
  [ -z "$status" ] || [[ "$status" == un* ]] ||
    skip "a kestrelsync package is already on this machine (dpkg status '$status'); not touching it"
  for path in /etc/kestrelsync /usr/bin/kestrelsync /lib/systemd/system/kestrelsync.service \
    /lib/systemd/system/kestrelsync.timer /etc/systemd/system/kestrelsync.service \
    /etc/systemd/system/kestrelsync.timer; do
    if [ -e "$path" ] || [ -L "$path" ]; then
      skip "$path exists on this machine; not touching it"
    fi
  done
  build_deb
  local dep
  for dep in $(dpkg-deb --field "$deb" Depends | tr ',' '\n' | awk '{ print $1 }'); do
    [[ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$dep" 2>/dev/null)" == ii* ]] ||
      skip "dependency $dep is not installed"
  done

  getent passwd kestrelsync >/dev/null && account_existed=1
  getent group kestrelsync >/dev/null && group_existed=1
  trap cleanup EXIT
  installed_here=1
  run_logged "$work/install.log" dpkg --install "$deb"
  expect_same "package status after install" "ii" "$(package_status | cut -c1-2)"

  # The account: a system account, locked, no shell, no home.
  local uid gid home shell group_gid password
  IFS=: read -r _ _ uid gid _ home shell < <(getent passwd kestrelsync)
  group_gid=$(getent group kestrelsync | cut -d: -f3)
  [ "$uid" -lt 1000 ] || fail "kestrelsync is not a system account (uid $uid)"
  expect_same "primary group of kestrelsync" "$group_gid" "$gid"
  expect_same "home and shell of kestrelsync" "/nonexistent /usr/sbin/nologin" "$home $shell"
  [ ! -e /nonexistent ] || fail "/nonexistent was created"
  password=$(getent shadow kestrelsync | cut -d: -f2)
  [[ "$password" == [\!*]* ]] || fail "the kestrelsync account can log in with a password"

  expect_same "owner and mode of /etc/kestrelsync" "750 root kestrelsync" \
    "$(stat -c '%a %U %G' /etc/kestrelsync)"
  expect_same "owner and mode of /etc/kestrelsync/.env" "640 root kestrelsync" \
    "$(stat -c '%a %U %G' /etc/kestrelsync/.env)"
  cmp "$source/.env.example" /etc/kestrelsync/.env
  dpkg-query -W -f='${Conffiles}\n' kestrelsync | grep -qE '^ /etc/kestrelsync/\.env [0-9a-f]{32}$' ||
    fail "dpkg does not hold /etc/kestrelsync/.env as a conffile"

  # The installed binary, with no settings at all, from an empty folder.
  local run_status=0
  mkdir "$work/empty"
  (cd "$work/empty" && env -i /usr/bin/kestrelsync >"$work/run-root.log" 2>&1) || run_status=$?
  expect_missing_host "$work/run-root.log" "$run_status"

  # As the service account, from the service's working directory: it reads the
  # settings file (no ".env" failure line) and nobody else can.
  run_status=0
  (cd /etc/kestrelsync && runuser -u kestrelsync -- env -i PANORAMA_HOST= /usr/bin/kestrelsync \
    >"$work/run-account.log" 2>&1) || run_status=$?
  expect_missing_host "$work/run-account.log" "$run_status"
  ! grep -qE "(open|read) \.env: |Can't separate key from value" "$work/run-account.log" ||
    { cat "$work/run-account.log" >&2; fail "the service account could not load /etc/kestrelsync/.env"; }
  ! runuser -u nobody -- test -r /etc/kestrelsync/.env ||
    fail "another account can read /etc/kestrelsync/.env"

  # Reinstalling keeps an edited settings file and restores its owner and mode.
  echo "# edited by the package test" >>/etc/kestrelsync/.env
  chmod 0600 /etc/kestrelsync/.env
  chgrp root /etc/kestrelsync/.env
  run_logged "$work/reinstall.log" dpkg --install "$deb"
  expect_same "last line of the edited settings file after reinstall" \
    "# edited by the package test" "$(tail -n 1 /etc/kestrelsync/.env)"
  expect_same "owner and mode of /etc/kestrelsync/.env after reinstall" "640 root kestrelsync" \
    "$(stat -c '%a %U %G' /etc/kestrelsync/.env)"

  # remove: the program goes, the administrator's settings and account stay.
  run_logged "$work/remove.log" dpkg --remove kestrelsync
  expect_same "package status after remove" "rc" "$(package_status | cut -c1-2)"
  for path in /usr/bin/kestrelsync /lib/systemd/system/kestrelsync.service \
    /lib/systemd/system/kestrelsync.timer; do
    [ ! -e "$path" ] || fail "$path is still there after remove"
  done
  expect_same "last line of the settings file after remove" \
    "# edited by the package test" "$(tail -n 1 /etc/kestrelsync/.env)"
  getent passwd kestrelsync >/dev/null || fail "remove deleted the kestrelsync account"

  # purge: the settings folder goes, and so does every systemd trace.
  run_logged "$work/purge.log" dpkg --purge kestrelsync
  status=$(package_status)
  [ -z "$status" ] || [[ "$status" == un* ]] || fail "package status after purge: $status"
  [ ! -e /etc/kestrelsync ] || fail "/etc/kestrelsync is still there after purge"
  [ ! -L /etc/systemd/system/kestrelsync.timer ] || fail "the timer is still masked after purge"
  ! compgen -G "/var/lib/systemd/deb-systemd-helper-*/*kestrelsync*" >/dev/null ||
    fail "deb-systemd-helper state left after purge: $(compgen -G "/var/lib/systemd/deb-systemd-helper-*/*kestrelsync*")"
  getent passwd kestrelsync >/dev/null || fail "purge deleted the kestrelsync account"
}

# --- the manual page and the alert rules -------------------------------------

# The manual page: the sections a reader looks for, in their usual order, each
# setting of .env.example under ENVIRONMENT, and no roff warning.
check_manual() {
  local page=$source/packaging/kestrelsync.1
  expect_same "sections of the manual page" \
    "NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES EXIT STATUS SEE ALSO" \
    "$(sed -n 's/^\.SH "\{0,1\}\([^"]*\)"\{0,1\}$/\1/p' "$page" | tr '\n' ' ' | sed 's/ $//')"
  local environment setting
  environment=$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH FILES/p' "$page")
  for setting in $(sed -n 's/^#\{0,1\}\([A-Z][A-Z0-9_]*\)=.*/\1/p' "$source/.env.example" | sort -u); do
    grep -qE "^\.(B|BR|IR) $setting( |$)" <<<"$environment" ||
      fail "ENVIRONMENT of the manual page lacks $setting"
  done
  if command -v groff >/dev/null; then
    local warnings
    warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
  fi
}

# The alerting rules shipped as an example: valid, and firing as their tests
# (series shaped as the job's metrics file) say.
check_rules() {
  need promtool
  run_logged "$work/check.log" promtool check rules "$source/packaging/kestrelsync.rules.yml"
  run_logged "$work/test.log" promtool test rules "$source/tests/package/kestrelsync.rules.test.yml"
}

case "$mode" in
  layout) check_layout ;;
  manual) check_manual ;;
  rules) check_rules ;;
  units) check_units ;;
  contents) check_contents ;;
  install) check_install ;;
  *) fail "unknown check '$mode'" ;;
esac
echo "PASS: package $mode"

# Waiting for another package manager. Sourced by scripts/setup.
# A fresh Debian machine runs unattended upgrades at boot; apt and dpkg then hold their locks for
# a few minutes. wait_for_package_lock waits while any process holds one of the locks, up to
# PACKAGE_LOCK_WAIT seconds, saying once that it waits, then returns so the caller goes on; the
# apt-get calls also get APT_LOCK_OPTS, so apt itself waits the same time if the lock is taken
# again in between. Without fuser (psmisc) on the machine yet, apt's own wait is what remains.
PACKAGE_LOCK_WAIT=${PACKAGE_LOCK_WAIT:-300}
# The lock files of apt and dpkg (a test names its own).
PACKAGE_LOCKS=${PACKAGE_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}
APT_LOCK_OPTS=(-o "DPkg::Lock::Timeout=$PACKAGE_LOCK_WAIT")

# The command that looks at other processes' open files (root sees every process).
PACKAGE_LOCK_LOOKER=${PACKAGE_LOCK_LOOKER:-${SUDO:-}}

package_lock_held() {
  local f
  for f in $PACKAGE_LOCKS; do
    [ -e "$f" ] || continue
    if $PACKAGE_LOCK_LOOKER fuser -s "$f" 2>/dev/null; then return 0; fi
  done
  return 1
}

wait_for_package_lock() {
  package_lock_held || return 0
  echo "setup: another package manager (apt, dpkg or unattended upgrades) is running; waiting up to ${PACKAGE_LOCK_WAIT} s for it to finish"
  local waited=0
  while package_lock_held; do
    if [ "$waited" -ge "$PACKAGE_LOCK_WAIT" ]; then
      echo "setup: the package manager is still busy after ${PACKAGE_LOCK_WAIT} s; going on"
      return 0
    fi
    sleep 1
    waited=$((waited + 1))
  done
  echo "setup: the package manager has finished; going on"
}

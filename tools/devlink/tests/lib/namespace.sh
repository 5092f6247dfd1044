# Sourced first by the script tests that run in namespaces of their own (as root): re-runs the
# script inside them, or skips it (exit 77) where they cannot be made.
#
#   enter_namespace "-n -m" "network and mount namespace" "$0" "$@"
enter_namespace() {  # enter_namespace UNSHARE_FLAGS WHAT SCRIPT ARGS...
  [ -n "${KESU_IN_NETNS:-}" ] && return 0
  ns_flags=$1 ns_what=$2
  shift 2
  if ! unshare $ns_flags true 2>/dev/null; then
    echo "skipped: cannot make a $ns_what (unshare $ns_flags)"
    exit 77
  fi
  exec unshare $ns_flags env KESU_IN_NETNS=1 sh "$@"
}

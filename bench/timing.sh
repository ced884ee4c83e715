# Timing helpers for the side-by-side benchmark scripts, sourced by them.

# Runs a command and sets `wall` and `cpu` to its times in seconds (cpu: user
# + system). A failing command ends the benchmark, naming the script.
TIMEFORMAT='%R %U %S'
timed() {
  local t
  if ! t=$( { time "$@" >/dev/null 2>&1; } 2>&1 ); then
    echo "$(basename "$0" .sh): $1 failed" >&2
    exit 1
  fi
  wall=$(awk -v t="$t" 'BEGIN { split(t, f, " "); printf "%.3f", f[1] }')
  cpu=$(awk -v t="$t" 'BEGIN { split(t, f, " "); printf "%.3f", f[2] + f[3] }')
}
# The smaller of two times; an empty first one is none yet.
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
# The baseline's time over ours, to one decimal.
ratio() { awk -v m="$1" -v f="$2" 'BEGIN { printf "%.1f", (f > 0) ? m / f : 0 }'; }

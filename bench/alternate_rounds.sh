# Sourced by the benchmark scripts. This machine's speed drifts by tens of
# percent over a minute (shared cores), so two measurements alternate, one
# repetition each per round, taking turns at going first; each round then
# gives its own ratio.
# alternate_rounds ROUNDS DIR FIRST SECOND: runs the shell commands FIRST and
# SECOND once per round, FIRST going first in odd rounds, their output saved
# as DIR/FIRST-ROUND.out and DIR/SECOND-ROUND.out.
alternate_rounds() {
  local rounds=$1 dir=$2 first=$3 second=$4 round
  for round in $(seq "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
      "$first" >"$dir/$first-$round.out"
      "$second" >"$dir/$second-$round.out"
    else
      "$second" >"$dir/$second-$round.out"
      "$first" >"$dir/$first-$round.out"
    fi
  done
}

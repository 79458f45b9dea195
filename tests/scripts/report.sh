# One line per case for the shell tests, "ok - NAME" or "not ok - NAME":
# source it, call `fail MESSAGE` for each problem of a case and `report NAME`
# at its end; $failures counts the failed cases. A failed case also shows its
# problems, the output file $out and each file named in `shown` that exists.
failures=0
problems=()
shown=()
fail() { problems+=("$*"); }
report() {
  if ((${#problems[@]} == 0)); then
    echo "ok - $1"
    return
  fi
  failures=$((failures + 1))
  echo "not ok - $1"
  printf '  %s\n' "${problems[@]}"
  echo "  output:"
  sed 's/^/    /' "$out"
  local file
  for file in "${shown[@]}"; do
    [[ -f $file ]] && { echo "  $(basename "$file"):"; sed 's/^/    /' "$file"; }
  done
  problems=()
}

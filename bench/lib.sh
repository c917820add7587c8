# Shared shell functions of the benchmarks that time an operation's parts
# from its own progress lines. Source it; it defines functions only.
#
#   median                 the median of the numbers on standard input
#   stamped OUT CMD...     runs CMD, writing each line of its output (and
#                          "<begin>", "<end>") to OUT with the time it came
#   between LOG A B        seconds from the first line beginning with A to
#                          the first after it beginning with B ("nan" if
#                          either is missing)

median() { sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else print (a[NR/2]+a[NR/2+1])/2}'; }

stamped() {
  local out="$1"
  shift
  echo "$(date +%s.%N) <begin>" >"$out"
  "$@" 2>&1 | while IFS= read -r line; do echo "$(date +%s.%N) $line"; done >>"$out"
  echo "$(date +%s.%N) <end>" >>"$out"
}

between() {
  awk -v a="$2" -v b="$3" '
    { t = $1; $1 = ""; sub(/^ /, "") }
    ta == "" && index($0, a) == 1 { ta = t }
    ta != "" && tb == "" && index($0, b) == 1 { tb = t }
    END { if (ta == "" || tb == "") print "nan"; else printf "%.3f\n", tb - ta }' "$1"
}

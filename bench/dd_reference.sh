# dd with direct I/O as the disk reference of the benchmarks; sourced by the scripts of bench/.
#
# dd_direct_rates FILE BLOCKS prints "WRITE READ": the GB/s (10^9 bytes) at which dd moves BLOCKS
# blocks of 4 MiB in one stream, written to FILE with oflag=direct and then read back with
# iflag=direct. FILE is emptied afterwards; removing it is the caller's.
#
# The bytes written are random (a 64 MiB pattern from /dev/urandom, made before the clock starts
# and repeated), not zeros: this machine's virtual disk takes blocks of zeros faster than data
# (1.0 GB/s against 0.59-0.65 GB/s written, 1.0 against 0.78 GB/s read back, dd beside dd), and
# the files it stands beside hold data.
dd_direct_rates() {
  local file=$1 blocks=$2 start middle end pattern whole rest i
  pattern=$(mktemp -p /dev/shm dd_pattern_XXXXXX 2>/dev/null || mktemp)
  head -c 67108864 /dev/urandom >"$pattern"
  whole=$((blocks / 16)) rest=$((blocks % 16))
  start=$(date +%s.%N)
  {
    for ((i = 0; i < whole; i++)); do cat "$pattern"; done
    head -c $((rest * 4194304)) "$pattern"
  } | dd of="$file" bs=4M iflag=fullblock oflag=direct status=none
  middle=$(date +%s.%N)
  dd if="$file" of=/dev/null bs=4M iflag=direct status=none
  end=$(date +%s.%N)
  rm -f "$pattern"
  : >"$file"
  awk -v b="$((blocks * 4194304))" -v s="$start" -v m="$middle" -v e="$end" \
    'BEGIN { printf "%.3f %.3f\n", b / 1e9 / (m - s), b / 1e9 / (e - m) }'
}

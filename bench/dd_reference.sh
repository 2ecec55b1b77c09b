# dd with direct I/O as the disk reference of the benchmarks; sourced by the scripts of bench/.
#
# dd_direct_rates FILE BLOCKS prints "WRITE READ": the GB/s (10^9 bytes) at which dd moves BLOCKS
# blocks of 4 MiB in one stream, written to FILE with oflag=direct and then read back with
# iflag=direct. FILE is emptied afterwards; removing it is the caller's.
dd_direct_rates() {
  local file=$1 blocks=$2 start middle end
  start=$(date +%s.%N)
  dd if=/dev/zero of="$file" bs=4M count="$blocks" oflag=direct status=none
  middle=$(date +%s.%N)
  dd if="$file" of=/dev/null bs=4M iflag=direct status=none
  end=$(date +%s.%N)
  : >"$file"
  awk -v b="$((blocks * 4194304))" -v s="$start" -v m="$middle" -v e="$end" \
    'BEGIN { printf "%.3f %.3f\n", b / 1e9 / (m - s), b / 1e9 / (e - m) }'
}

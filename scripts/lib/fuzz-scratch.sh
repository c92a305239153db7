# Sourced by the fuzz scripts. Makes the folder under which the harnesses
# put their scratch folders (fuzz/FuzzHarness.h reads GS_FUZZ_SCRATCH): in
# /dev/shm where it may be written (FUZZ_SCRATCH_PARENT names another), else
# in TMPDIR. A harness that crashes or times out ends without its exit
# handlers, so its folders are removed here with the rest, by the caller's
# trap on "$fuzz_files".
fuzz_scratch_parent=${FUZZ_SCRATCH_PARENT:-/dev/shm}
[[ -d $fuzz_scratch_parent && -w $fuzz_scratch_parent ]] || fuzz_scratch_parent=${TMPDIR:-/tmp}
fuzz_files=$(mktemp -d -p "$fuzz_scratch_parent" gs-fuzz.XXXXXX) || exit 2
export GS_FUZZ_SCRATCH=$fuzz_files

# Sourced by the Windows stage's check scripts, after they set $work to a scratch folder:
# check DESCRIPTION COMMAND... runs one check, prints "PASS DESCRIPTION", or "FAIL DESCRIPTION"
# and the command's output indented, and counts it in $passed or $failed. The command's output
# stays in $work/detail for the caller.
passed=0 failed=0

check() {
    description=$1
    shift
    if "$@" > "$work/detail" 2>&1; then
        passed=$((passed + 1))
        echo "PASS $description"
    else
        failed=$((failed + 1))
        echo "FAIL $description"
        sed 's/^/    /' "$work/detail"
    fi
}

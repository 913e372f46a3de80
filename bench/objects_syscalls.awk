# System calls per call of each phase of bench_objects (and of each kind of bench_commit_syscalls),
# from `strace -f -o FILE` of a run (bench_objects: with --runs 1 and one --batch): the program
# marks the start of each phase by an access() of "/quarn-bench-phase/<phase>/<calls>" ("end":
# no phase); a phase marked again adds its calls.  Usage: awk -f objects_syscalls.awk FILE
match($0, /access\("\/quarn-bench-phase\/[a-z_]+(\/[0-9]+)?"/) {
    split(substr($0, RSTART + 27, RLENGTH - 28), part, "/")
    phase = (part[1] == "end") ? "" : part[1]
    if (phase != "" && !(phase in calls)) order[++phases] = phase
    if (phase != "") calls[phase] += part[2]
    next
}
phase != "" && match($0, /[a-z_0-9]+\(/) {
    # strace -f prefixes the pid; resumed lines carry no new call.
    if ($0 ~ /resumed>/) next
    call = substr($0, RSTART, RLENGTH - 1)
    count[phase, call]++
    total[phase]++
}
END {
    for (i = 1; i <= phases; ++i) {
        p = order[i]
        n = calls[p] > 0 ? calls[p] : 1
        line = sprintf("%-19s %7.2f  ", p, total[p] / n)
        for (key in count) {
            split(key, part, SUBSEP)
            if (part[1] == p && count[key] / n >= 0.05) line = line sprintf(" %s %.2f", part[2], count[key] / n)
        }
        print line
    }
}

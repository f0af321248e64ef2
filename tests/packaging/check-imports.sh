#!/bin/sh
# Fails when a program imports a C library function of the 32-bit time or
# file-offset ABI: with _TIME_BITS=64 and _FILE_OFFSET_BITS=64 these names
# become their 64-bit variants (__stat64_time64, __time64, open64 ...).
#
#   check-imports.sh READELF PROGRAM...
readelf=$1
shift
old='stat|fstat|lstat|fstatat|__xstat|__fxstat|__lxstat|open|openat|creat|fopen|lseek|pread|pwrite|truncate|ftruncate|mmap|time|ctime|ctime_r|localtime|localtime_r|gmtime|gmtime_r|mktime|difftime|gettimeofday|clock_gettime|nanosleep|clock_nanosleep|select|pselect|ppoll|utime|utimes|futimens|utimensat|timegm'
status=0
for program in "$@"; do
    found=$("$readelf" --dyn-syms -W "$program" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' |
        grep -E -x "($old)" | sort -u | tr '\n' ' ')
    if [ -n "$found" ]; then
        echo "$program imports 32-bit time or offset functions: $found"
        status=1
    else
        echo "$program: 64-bit time and offsets only"
    fi
done
exit $status

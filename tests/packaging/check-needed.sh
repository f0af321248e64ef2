#!/bin/sh
# Fails when PROGRAM names a shared library (NEEDED) other than those given.
#
#   check-needed.sh READELF PROGRAM LIBRARY...
readelf=$1 program=$2
shift 2
needed=$("$readelf" -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || { echo "$program: no NEEDED entries read"; exit 1; }
status=0
for lib in $needed; do
    allowed=no
    for a in "$@"; do [ "$lib" = "$a" ] && allowed=yes; done
    if [ $allowed = no ]; then
        echo "$program needs $lib (allowed: $*)"
        status=1
    fi
done
[ $status -eq 0 ] && echo "$program needs:" $needed
exit $status

#!/bin/sh
# Binary-interface check of one Linux shared object.
#
#   check_elf.sh LIB CLASS MACHINE EXPORTS NEEDED [nofuncs]
#
# CLASS is ELF32 or ELF64, MACHINE the text readelf prints ("Intel 80386",
# "Advanced Micro Devices X86-64").  EXPORTS and NEEDED are space-separated
# sets that must match exactly; "-" stands for the empty set.  With "nofuncs" the object may reference no
# function of another object except the toolchain's weak ones.
set -eu
lib=$1 class=$2 machine=$3 exports=$4 needed=$5 nofuncs=${6:-}
fail=0
say() { echo "$lib: $*" >&2; fail=1; }
sorted() { printf '%s\n' $1 | sed '/^-$/d;/^$/d' | sort; }

readelf -h "$lib" | grep -q "Class: *$class\$" || say "not $class"
readelf -h "$lib" | grep -q "Machine: *$machine\$" || say "machine is not $machine"

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "$(basename "$lib")" ] || say "soname '$soname' is not the file name"

got_needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort)
[ "$got_needed" = "$(sorted "$needed")" ] || say "NEEDED is '$(echo $got_needed)', expected '$needed'"

# Defined global symbols of the dynamic table: exactly the exports.
syms=$(readelf -W --dyn-syms "$lib" | awk '$1 ~ /^[0-9]+:$/ && $5 != "LOCAL" && $7 != "UND" && $8 != "" {print $8}')
got_exports=$(printf '%s\n' $syms | sed 's/@.*//' | sort)
[ "$got_exports" = "$(sorted "$exports")" ] || say "exports are '$(echo $got_exports)', expected '$exports'"
if printf '%s\n' $syms | grep -q '@'; then say "exports carry symbol versions: $(echo $syms)"; fi
if readelf -W -S "$lib" | grep -q '\.gnu\.version_d'; then say "has version definitions"; fi

if [ "$nofuncs" = nofuncs ]; then
  und=$(readelf -W --dyn-syms "$lib" | awk '$1 ~ /^[0-9]+:$/ && $7 == "UND" && $5 != "WEAK" && $8 != "" {print $8}')
  [ -z "$und" ] || say "references functions of other objects: $(echo $und)"
fi

[ $fail -eq 0 ] && echo "$lib: interface as expected"
exit $fail

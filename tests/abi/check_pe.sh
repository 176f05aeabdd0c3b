#!/bin/sh
# Binary-interface check of one Win32 DLL.
#
#   check_pe.sh DLL NAME EXPORTS IMPORTS
#
# NAME is the DLL name its export table must record.  EXPORTS is a
# space-separated set of ordinal:name pairs that must match the export
# table exactly, with no export by ordinal only; IMPORTS the exact set of
# DLLs it may import from.  The file must be a PE32 DLL for i386.
set -eu
dll=$1 name=$2 exports=$3 imports=$4
fail=0
say() { echo "$dll: $*" >&2; fail=1; }
sorted() { printf '%s\n' $1 | sed '/^-$/d;/^$/d' | sort; }
objdump=${OBJDUMP:-i686-w64-mingw32-objdump}

header=$($objdump -f "$dll")
echo "$header" | grep -q 'file format pei-i386$' || say "not a pei-i386 file"
echo "$header" | grep -q '^architecture: i386,' || say "architecture is not i386"

p=$($objdump -p "$dll")
echo "$p" | grep -q '^Magic[[:space:]]*010b[[:space:]]*(PE32)$' || say "not PE32"
chars=$(echo "$p" | sed -n 's/^Characteristics[[:space:]]*0x\([0-9a-fA-F]*\)$/\1/p')
[ -n "$chars" ] && [ $(( 0x$chars & 0x2000 )) -ne 0 ] || say "not marked as a DLL"

edata=$(echo "$p" | sed -n '/^The Export Tables/,/^The Function Table\|^PE File Base Relocations/p')
got_name=$(echo "$edata" | sed -n 's/^Name[[:space:]]*[0-9a-fA-F]* \(.*\)$/\1/p')
[ "$got_name" = "$name" ] || say "export table names '$got_name', expected '$name'"
base=$(echo "$edata" | sed -n 's/^Ordinal Base[[:space:]]*\([0-9]*\)$/\1/p')
[ "$base" = 1 ] || say "ordinal base is '$base', expected 1"

# Every entry of the address table must have a name, so the named entries
# are the whole interface.  The name table lists ordinal - base and name.
counts=$(echo "$edata" | sed -n '/^Number in:/,/^Table Addresses/p')
n_addr=$(echo "$counts" | sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-fA-F]*\)$/\1/p')
n_names=$(echo "$counts" | sed -n 's/^[[:space:]]*\[Name Pointer\/Ordinal\] Table[[:space:]]*\([0-9a-fA-F]*\)$/\1/p')
[ -n "$n_addr" ] && [ "$n_addr" = "$n_names" ] || say "$n_addr functions but $n_names names"
got_exports=$(echo "$edata" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  sed -n 's/^[[:space:]]*\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p' |
  while read -r ord sym; do echo "$((ord + ${base:-0})):$sym"; done | sort)
[ "$got_exports" = "$(sorted "$exports")" ] || say "exports are '$(echo $got_exports)', expected '$exports'"

got_imports=$(echo "$p" | sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p' | sort)
[ "$got_imports" = "$(sorted "$imports")" ] || say "imports are '$(echo $got_imports)', expected '$imports'"

# A TLS index taken at load must be given back at unload, or every
# load/unload cycle loses one (tests/robustmean/reload_test.cpp runs them).
functions=$(echo "$p" | sed -n '/^The Import Tables/,/^The Export Tables/p' | awk '{print $NF}')
if echo "$functions" | grep -qx TlsAlloc && ! echo "$functions" | grep -qx TlsFree; then
  say "imports TlsAlloc without TlsFree"
fi

[ $fail -eq 0 ] && echo "$dll: interface as expected"
exit $fail

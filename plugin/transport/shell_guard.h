// The rule every removal a script makes on a host or in the distribution
// follows, as a shell function: the target lies below the root through
// plain names, and no folder between the root and it is a link, so a
// link planted on the way cannot take the removal elsewhere. The target
// itself may be a link: `rm -rf` on it removes the link, not what it
// leads to. The same rule as this PC's guarded remove (plugin/clone/remove).
#pragma once

#include <string_view>

namespace quorrin::transport {

// Shell: `quorrin_below ROOT TARGET` succeeds when the rule holds. POSIX
// sh; its variables start "qr_"; it holds no single quote, so it may stand
// inside a quoted `sh -c` body.
inline constexpr std::string_view kShellBelowRoot =
    "quorrin_below() { qr_rest=${2#\"$1\"/}; [ \"$qr_rest\" != \"$2\" ] || return 1; qr_cur=$1; "
    "while :; do case $qr_rest in */*) qr_part=${qr_rest%%/*}; qr_rest=${qr_rest#*/};; "
    "*) case $qr_rest in \"\"|.|..) return 1;; esac; return 0;; esac; "
    "case $qr_part in \"\"|.|..) return 1;; esac; qr_cur=$qr_cur/$qr_part; [ -L \"$qr_cur\" ] && return 1; done; }\n";

}  // namespace quorrin::transport

#!/bin/sh
# The text rules live in src/util/text*: no other source file may decode or encode UTF-8 by
# hand, percent-encode or -decode, or read or write Base64. Prints each line that does.
# Usage: text_copies.sh <src folder>
src=${1:?the src folder}
found=$(grep -rnE \
  -e '& 0x[cC]0\) [!=]= 0x80' \
  -e '<< 6\) \|' \
  -e '0x80 \| \(' \
  -e '(>= |< )0x[eEfF]0 \? [234]' \
  -e '& 0x[eEfF]0\) == 0x[cCeE]0 \?' \
  -e '>> [345]\) == (6|14|30|0x6|0xE|0x1E)' \
  -e '"0123456789ABCDEF"' \
  -e "== '%' &&" \
  -e 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789' \
  -e 'EVP_(En|De)code' -e 'g_base64_' -e 'g_uri_(un)?escape' -e 'curl_easy_(un)?escape' \
  --include='*.cpp' --include='*.hpp' --include='*.h' "$src" | grep -v "^$src/util/text" |
  grep -vE 'b\[1\] & 0x[cC]0\) == 0x80')  # an IPv6 address's second byte (fe80::/10)
if [ -n "$found" ]; then
  echo "Text rules written outside src/util/text*:"
  echo "$found"
  exit 1
fi

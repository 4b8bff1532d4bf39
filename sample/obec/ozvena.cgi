#!/bin/sh
# The site's own form script: it answers with the bytes of the posted form
# exactly as they came, each as two hex digits, so that whoever reads the
# answer sees the encoding the browser used. Bodies above 64 KiB are cut.
max_body=65536
length=${CONTENT_LENGTH:-0}
case $length in
    ''|*[!0-9]*) length=0 ;;
esac
[ "${#length}" -le 9 ] && [ "$length" -le "$max_body" ] || length=$max_body
printf 'Content-Type: text/plain; charset=US-ASCII\r\n\r\n'
head -c "$length" | od -An -v -tx1 | tr -d ' \n'
printf '\n'

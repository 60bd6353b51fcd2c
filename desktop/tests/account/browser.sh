#!/bin/bash
# A browser for the sign-in tests, put on the PATH as "xdg-open": it keeps
# the address it was asked to open, then comes back to the sign-in's
# listener as a browser that tries four times: a wrong state, an empty
# custom token, a connection that never says anything (left open), and at
# last the right request. Each answer goes to "answers", whole. It leaves a
# process behind, as a browser lives on (its id in "lives-on").
set -u
url=$1
dir=$VELMO_TEST_BROWSER_DIR
printf '%s' "$url" > "$dir/url"
# A browser lives on after the sign-in, with whatever it was handed.
sleep 120 </dev/null >/dev/null 2>&1 &
printf '%s' "$!" > "$dir/lives-on"
state=${url#*state=}
state=${state%%&*}
port=${url##*port=}
post() {
  exec 5<>"/dev/tcp/127.0.0.1/$port" || return
  printf 'POST /callback HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s' \
    "$port" "${#1}" "$1" >&5
  cat <&5 >> "$dir/answers"
  printf '\n--\n' >> "$dir/answers"
  exec 5<&-
}
post "state=wrong&customToken=t"
post "state=$state&customToken="
exec 6<>"/dev/tcp/127.0.0.1/$port"
post "customToken=a+b%2Bc&state=$state"
exec 6<&-
printf 'done' > "$dir/done"

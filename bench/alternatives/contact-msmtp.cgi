#!/bin/sh
# The contact form as a shell CGI with msmtp: the posted fields decoded with
# sed and printf, the message handed to msmtp, which submits it to
# BENCH_RELAY (host:port) with STARTTLS (trusting BENCH_CA) and a login
# (BENCH_USER, BENCH_PASSWORD); the answer from sent.html.
body=$(head -c "${CONTENT_LENGTH:-0}")
decode() { printf '%b' "$(printf '%s' "$1" | sed 's/+/ /g; s/%\([0-9A-Fa-f][0-9A-Fa-f]\)/\\x\1/g')"; }
field() { for pair in $(printf '%s' "$body" | tr '&' ' '); do
    [ "${pair%%=*}" = "$1" ] && decode "${pair#*=}" && return; done; }
from=$(field FROM | tr -d '\r\n')
to=$(field TO | tr -d '\r\n')
text=""
listing=""
for pair in $(printf '%s' "$body" | tr '&' ' '); do
    name=$(decode "${pair%%=*}")
    case "$name" in SERVER|FROM|TO|SUBJECT) continue ;; esac
    value=$(decode "${pair#*=}")
    text="$text$name: $value
"
    listing="$listing<b>$(printf '%s' "$name" | sed 's/</\&lt;/g; s/>/\&gt;/g'):</b> $(printf '%s' "$value" | sed 's/</\&lt;/g; s/>/\&gt;/g')<br>
"
done
host=${BENCH_RELAY%:*}
port=${BENCH_RELAY##*:}
template=error.html
if printf 'Subject: %s\nTo: %s\nFrom: %s\nDate: %s\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n\n%s' \
        "$(field SUBJECT | tr -d '\r\n')" "$to" "$from" "$(date -R)" "$text" |
    msmtp --host="$host" --port="$port" --tls=on --tls-starttls=on --tls-trust-file="$BENCH_CA" \
        --auth=on --user="$BENCH_USER" --passwordeval="printf '%s' \"\$BENCH_PASSWORD\"" \
        --from="$from" -- "$to" 2>/dev/null; then
    template=sent.html
fi
printf 'Content-Type: text/html\r\n\r\n'
while IFS= read -r line || [ -n "$line" ]; do
    if [ "$line" = '$DATASENT$' ]; then printf '%s' "$listing"; else printf '%s\n' "$line"; fi
done < "$(dirname "$0")/$template"

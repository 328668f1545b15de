#!/bin/sh
# Makes the fixtures of this folder: what the real curl writes to standard
# error (-s -S -v, as the curl command runs it) when it asks for an https
# page through a proxy that opens a tunnel (CONNECT), or for an http page
# through a proxy that forwards it. The page is nginx with a certificate
# made here; the proxies are squid and tinyproxy, each also with basic
# proxy authentication, where curl's --proxy-anyauth first sends its
# request (a CONNECT, or the page's own) without credentials and gets a
# 407, and once with a password that squid refuses, taken from https_proxy
# (curl then fails). Besides, what curl writes when it sends credentials
# to a page over HTTP/2, which it names as fields ("* h2h3 [...]") as
# well as in its request lines, at -v and with --trace-ascii; what it
# writes with --trace-time for a target and a header that hold those
# names; and what it writes when a page wants credentials and curl, given
# them with --anyauth, asks first without them, gets a 401 and asks again,
# over HTTP/1.1 and HTTP/2, also with a password the page refuses.
#
#   sh make_fixtures.sh        (needs curl, nginx, squid, tinyproxy, openssl,
#                               python3; run from anywhere)
#
# Every page answers "X-Moonquill-Response: continue=true&progress=50&wait=0";
# /moved answers 302 to the same page under another host name (a second
# tunnel) with "X-Moonquill-Response: continue=false"; /session on the
# HTTP/2 page sets a cookie too; /private on the plain and the HTTP/2
# page asks for basic authentication (user "user", password "secret").
set -eu
out=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
chmod 777 "$work"  # squid's helpers and logs run as its own user
cleanup() {
  for pid in "$work"/*.pid; do [ -f "$pid" ] && kill "$(cat "$pid")" 2>/dev/null || true; done
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT

port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 50); do python3 -c "import socket;socket.create_connection(('127.0.0.1',$1))" 2>/dev/null && return 0; sleep 0.2; done; return 1; }

page=$(port); page2=$(port); plain=$(port); squid_p=$(port); squid_auth=$(port); tiny=$(port); tiny_auth=$(port)

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
printf 'moon:%s\n' "$(openssl passwd -apr1 quill)" > "$work/passwd"
printf 'user:%s\n' "$(openssl passwd -apr1 secret)" > "$work/pages_passwd"
printf 'page\n' > "$work/page.txt"
chmod 644 "$work/passwd" "$work/pages_passwd" "$work/key.pem" "$work/page.txt"

cat > "$work/private.conf" <<NGINX
location = /private {
  auth_basic "pages";
  auth_basic_user_file $work/pages_passwd;
  add_header X-Moonquill-Response "continue=true&progress=50&wait=0";
  default_type text/plain;
  alias $work/page.txt;  # a return would answer before the authentication
}
NGINX
cat > "$work/nginx.conf" <<NGINX
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nb; proxy_temp_path $work/np; fastcgi_temp_path $work/nf;
  uwsgi_temp_path $work/nu; scgi_temp_path $work/ns;
  ssl_certificate $work/cert.pem;
  ssl_certificate_key $work/key.pem;
  server {
    listen 127.0.0.1:$page ssl;
    location /moved {
      add_header X-Moonquill-Response "continue=false" always;
      return 302 https://127.0.0.1:$page/;
    }
    location / { add_header X-Moonquill-Response "continue=true&progress=50&wait=0"; return 200 "page\n"; }
  }
  server {
    listen 127.0.0.1:$page2 ssl http2;
    location /session {
      add_header X-Moonquill-Response "continue=true&progress=50&wait=0";
      add_header Set-Cookie "sid=set-by-page-77; Path=/";
      return 200 "page\n";
    }
    include $work/private.conf;
    location / { add_header X-Moonquill-Response "continue=true&progress=50&wait=0"; return 200 "page\n"; }
  }
  server {
    listen 127.0.0.1:$plain;
    include $work/private.conf;
    location / { add_header X-Moonquill-Response "continue=true&progress=50&wait=0"; return 200 "page\n"; }
  }
}
NGINX
nginx -c "$work/nginx.conf"

squid_conf() {  # name port [auth]
  {
    echo "http_port 127.0.0.1:$2"
    if [ "${3:-}" = auth ]; then
      echo "auth_param basic program /usr/lib/squid/basic_ncsa_auth $work/passwd"
      echo "auth_param basic realm moonquill"
      echo "acl authed proxy_auth REQUIRED"
      echo "http_access allow authed"
    else
      echo "acl here src 127.0.0.1/32"
      echo "http_access allow here"
    fi
    echo "http_access deny all"
    echo "cache deny all"
    echo "shutdown_lifetime 0 seconds"
    echo "pid_filename $work/$1.pid"
    echo "access_log $work/$1-access.log"
    echo "cache_log $work/$1-cache.log"
    echo "coredump_dir $work"
  } > "$work/$1.conf"
  squid -f "$work/$1.conf" -N >/dev/null 2>&1 &
}
squid_conf squid "$squid_p"
squid_conf squid-auth "$squid_auth" auth

tiny_conf() {  # name port [auth]
  {
    echo "Port $2"
    echo "Listen 127.0.0.1"
    echo "Timeout 60"
    echo "Allow 127.0.0.1"
    echo "MaxClients 20"
    [ "${3:-}" = auth ] && echo "BasicAuth moon quill"
    echo "PidFile \"$work/$1.pid\""
    echo "LogFile \"$work/$1.log\""
  } > "$work/$1.conf"
  tinyproxy -d -c "$work/$1.conf" >/dev/null 2>&1 &
}
tiny_conf tinyproxy "$tiny"
tiny_conf tinyproxy-auth "$tiny_auth" auth

for p in "$page" "$page2" "$plain" "$squid_p" "$squid_auth" "$tiny" "$tiny_auth"; do wait_port "$p"; done

query='X-Moonquill-Query: agentIds=server-1&signature=abc&aggreg_samples=2'
fixture() {  # name curl-arguments...
  name=$1
  shift
  curl -H "$query" -s -S -v --cacert "$work/cert.pem" -o /dev/null "$@" 2> "$out/$name.txt"
}
fixture squid_connect -x "http://127.0.0.1:$squid_p" "https://localhost:$page/"
fixture squid_407_then_auth -x "http://127.0.0.1:$squid_auth" --proxy-anyauth -U moon:quill "https://localhost:$page/"
fixture squid_connect_http2 -x "http://127.0.0.1:$squid_p" "https://localhost:$page2/"
fixture squid_connect_redirect -x "http://127.0.0.1:$squid_p" -L "https://localhost:$page/moved"
HTTPS_PROXY="http://127.0.0.1:$tiny" fixture tinyproxy_connect_from_environment "https://localhost:$page/"
# A proxy password curl takes from the environment, which squid refuses.
https_proxy="http://moon:wrong@127.0.0.1:$squid_auth" fixture squid_407_refused_from_environment "https://localhost:$page/" || true
fixture tinyproxy_407_then_auth -x "http://127.0.0.1:$tiny_auth" --proxy-anyauth -U moon:quill "https://localhost:$page/"
# The same without a scheme: curl shows the address as it was given.
https_proxy="moon:pa%3Ass@127.0.0.1:$squid_auth" \
  fixture squid_407_refused_from_environment_without_scheme "https://localhost:$page/" || true
# An http page: the proxy answers the page's own request 407, and curl
# sends it again with the credentials (tinyproxy closes, and curl asks
# again over HTTP/1.0, the version tinyproxy answered with).
fixture squid_407_then_auth_plain -x "http://127.0.0.1:$squid_auth" --proxy-anyauth -U moon:quill "http://localhost:$plain/"
http_proxy="http://moon:quill@127.0.0.1:$squid_auth" \
  fixture squid_407_then_auth_plain_from_environment --proxy-anyauth "http://localhost:$plain/"
fixture tinyproxy_407_then_auth_plain -x "http://127.0.0.1:$tiny_auth" --proxy-anyauth -U moon:quill "http://localhost:$plain/"
# Credentials sent to an HTTP/2 page: a user and password, a cookie given
# as text and, with a cookie file, the cookie the page sets. The first
# run cannot write the page (curl ends with 23).
printf 'localhost\tFALSE\t/\tFALSE\t0\tjar\tjar-secret-9\n' > "$work/jar"
curl -H "$query" -s -S -v --cacert "$work/cert.pem" -u user:secret -b 'sid=sess-secret-42' -o /nonexistent/x \
  "https://localhost:$page2/session" 2> "$out/h2_credentials_write_error.txt" || true
curl -H "$query" -s -S -v --cacert "$work/cert.pem" -u user:secret -b "$work/jar" -c "$work/jar.out" \
  --trace-ascii % --trace-time -o /dev/null "https://localhost:$page2/session" 2> "$out/h2_credentials_trace.txt"
# A target and a header whose texts hold the names of credential headers,
# with credentials and --trace-time, over HTTP/2.
curl -H "$query" -s -S -v --cacert "$work/cert.pem" -u user:secret -b 'sid=sess-secret-42' -c "$work/jar2.out" \
  -H 'Accept: text/cookie:v' --trace-time -o /dev/null "https://localhost:$page2/session/cookie:x?q=authorization:y" \
  2> "$out/h2_credential_names_trace_time.txt"
# A page that wants credentials: curl asks without them first, gets a 401
# and asks again with them; with a password the page refuses, curl gets
# the 401 again and stops there.
fixture anyauth_401_then_auth_plain --anyauth -u user:secret "http://localhost:$plain/private"
fixture h2_anyauth_401_then_auth --anyauth -u user:secret "https://localhost:$page2/private"
fixture h2_anyauth_401_refused --anyauth -u user:wrong "https://localhost:$page2/private"
